#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvessa {

// A release that a check found.
struct UpdateInfo {
  std::string version;  // the release's tag as published ("v1.4.0")
  std::string url;      // the chosen asset's download address, or the release page when none fits
  std::string pageURL;  // the release's web page
  bool isRelease = true;
  // The size the release declares for the chosen asset (the API's "size"); its download is
  // abandoned past it. None when no asset was chosen or the service declared none.
  std::optional<std::uint64_t> size;

  bool operator==(const UpdateInfo&) const = default;
};

}  // namespace orvessa
