#!/usr/bin/env bash
# The folder layering: every #include under src/ is one the table in docs/ARCHITECTURE.md
# allows, neither the table nor the includes form a cycle, and only platform/ includes the
# platform libraries' headers.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
exec python3 "$root/scripts/check-layering.py" "$root"
