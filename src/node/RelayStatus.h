#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

// What a relay shows of itself, kept in step with its engine while the node relays and reset on
// leaving. Each field changes under the listener's field name in its `onChange` (the name in the
// comment).
struct RelayStatus {
  bool hasUpstreamConnection = false;              // "hasUpstreamConnection"
  std::optional<std::string> upstreamTeacherName;  // "upstreamTeacherName"
  int downstreamCount = 0;                         // "relayDownstreamCount"
  std::vector<std::string> downstreamNames;        // "relayDownstreamNames"
  std::uint64_t forwardedVideoCount = 0;           // "relayForwardedVideoCount"
  std::uint64_t forwardedAudioCount = 0;           // "relayForwardedAudioCount"
  int cachedIDRCount = 0;                          // "relayCachedIDRCount"

  bool operator==(const RelayStatus&) const = default;
};

}  // namespace orvessa
