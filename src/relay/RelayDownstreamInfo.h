#pragma once

#include <cstdint>
#include <string>

namespace orvessa {

// One downstream student as the relay engine reports it to its owner (RelayEngine's
// DownstreamInfo); never sent on the wire.
struct RelayDownstreamInfo {
  std::string id;
  std::string name;
  bool isConnected = false;
  std::uint64_t congestionCount = 0;

  bool operator==(const RelayDownstreamInfo&) const = default;
};

}  // namespace orvessa
