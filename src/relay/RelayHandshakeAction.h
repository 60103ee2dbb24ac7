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
  refuseTeacher,      // another identity claims the teacher's place while the teacher is alive
  refuseDownstream,   // a student registers while the relay serves as many as it may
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
  // The current teacher's link (another link) is open and was heard from within the window.
  bool otherUpstreamAlive = false;
  // The claim carries the current teacher's own identity (its senderID): a reconnect.
  bool sameTeacherIdentity = false;
  // The relay serves as many students as it may.
  bool downstreamsFull = false;
};

RelayHandshakeAction decideHandshake(const RelayHandshakeFacts& facts);

}  // namespace orvessa
