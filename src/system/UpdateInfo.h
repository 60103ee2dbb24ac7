#pragma once

#include <string>

namespace orvessa {

// A release that a check found.
struct UpdateInfo {
  std::string version;  // the release's tag as published ("v1.4.0")
  std::string url;      // the chosen asset's download address, or the release page when none fits
  std::string pageURL;  // the release's web page
  bool isRelease = true;

  bool operator==(const UpdateInfo&) const = default;
};

}  // namespace orvessa
