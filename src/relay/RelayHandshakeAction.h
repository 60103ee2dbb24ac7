#pragma once

#include <optional>

#include "control/PeerNodeRole.h"

namespace orvessa {

// What a greeting (`hello` or `relayRegister`) does to the link it arrived on, once loops and
// the audio link are ruled out. A pure decision, so the table can be proven case by case.
enum class RelayHandshakeAction {
  refreshUpstream,    // the teacher's own link greeted again: identity refreshed, answered
  promoteUpstream,    // a teacher on a new link: it becomes the upstream, the old one goes
  refreshDownstream,  // a known student greeted again: identity refreshed, answered
  promoteDownstream,  // a student registers
  ignore,
};

struct RelayHandshakeFacts {
  std::optional<PeerNodeRole> role;
  bool isHello = false;
  bool isUpstream = false;
  bool isAudioLink = false;
  bool hasPending = false;
  bool pendingIsOutbound = false;
  bool hasDownstream = false;
};

RelayHandshakeAction decideHandshake(const RelayHandshakeFacts& facts);

}  // namespace orvessa
