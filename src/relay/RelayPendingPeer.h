#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/StreamTier.h"
#include "net/PeerLink.h"

namespace orvessa {

// A link whose role is not known yet (RelayEngine's PendingPeerEntry): accepted and waiting for
// its greeting, or dialled to a student the teacher named and waiting for its answer.
struct RelayPendingPeer {
  std::shared_ptr<PeerLink> peer;
  bool isOutbound = false;
  // Who the teacher said is there; a dialled student registers under these.
  std::optional<std::string> expectedID;
  std::optional<std::string> expectedName;
  StreamTier tier = StreamTier::primary;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // IPv4 address (network byte order) an accepted link connects from, if known: should it
  // become the teacher's link, where the teacher's multicast is first looked for.
  std::optional<std::uint32_t> address;
  // Order of arrival, so the oldest unanswered link is the one given up when too many wait.
  std::uint64_t sequence = 0;
};

}  // namespace orvessa
