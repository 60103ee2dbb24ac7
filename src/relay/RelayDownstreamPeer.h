#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/StreamTier.h"
#include "net/PeerLink.h"

namespace orvessa {

// A student the relay serves (RelayEngine's DownstreamPeerEntry).
struct RelayDownstreamPeer {
  std::shared_ptr<PeerLink> peer;
  std::string id;
  std::string name;
  StreamTier tier = StreamTier::primary;
  bool handshakeCompleted = true;
  // Must be sent a keyframe before any other video frame of its tier: an inter frame without
  // its keyframe only decodes to garbage.
  bool needsIDR = false;
  // Monotonic time of the last cached keyframe it was sent; none = never.
  std::optional<std::chrono::nanoseconds> lastCachedIDRServedAt;
  std::uint64_t congestionCount = 0;
  // Video frames of its tier it did not get because it was waiting for a keyframe.
  std::uint64_t framesWithheld = 0;
  bool isOutbound = false;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

}  // namespace orvessa
