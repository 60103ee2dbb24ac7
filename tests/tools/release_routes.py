#!/usr/bin/env python3
"""Routes for release_server.py that offer one latest release with one signed asset.

    release_routes.py ROUTES_JSON BASE_URL FOLDER ASSET TAG

FOLDER holds ASSET and ASSET.sig; the asset is sent slowly, so a download shows its progress.
"""
import json
import os
import sys

routes, base, folder, asset, tag = sys.argv[1:6]
release = {"tag_name": tag, "html_url": f"{base}/orvessa/student/releases/tag/{tag}",
           "assets": [{"name": asset, "browser_download_url": f"{base}/dl/{tag}/{asset}",
                       "size": os.path.getsize(f"{folder}/{asset}")}]}
with open(routes, "w") as out:
    json.dump({"/repos/orvessa/student/releases/latest":
                   {"type": "application/json", "body": json.dumps(release)},
               f"/dl/{tag}/{asset}": {"file": f"{folder}/{asset}", "slow": True},
               f"/dl/{tag}/{asset}.sig": {"file": f"{folder}/{asset}.sig"}}, out)
