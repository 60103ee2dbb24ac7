#include "relay/RelayHandshakeAction.h"

namespace orvessa {

RelayHandshakeAction decideHandshake(const RelayHandshakeFacts& facts) {
  const bool isTeacher = facts.role == PeerNodeRole::teacher;
  if (isTeacher && facts.isUpstream) return RelayHandshakeAction::refreshUpstream;
  // A registered student claiming to be the teacher would take the upstream away from the real
  // one and be sent every command meant for the room: a downstream stays a downstream.
  if (isTeacher) {
    if (facts.hasDownstream) return RelayHandshakeAction::ignore;
    // Without this anyone on the network could take the class from its teacher with one hello;
    // the teacher's own identity may come back on a new link, its old one being half-dead.
    if (facts.otherUpstreamAlive && !facts.sameTeacherIdentity) {
      return RelayHandshakeAction::refuseTeacher;
    }
    return RelayHandshakeAction::promoteUpstream;
  }
  const bool isStudent =
      facts.role == PeerNodeRole::student ||
      (!facts.role && facts.hasPending && (facts.pendingIsOutbound || facts.isHello));
  // The teacher's links never become downstreams too: the stream would go back up to the teacher.
  if (!isStudent || facts.isUpstream || facts.isAudioLink) return RelayHandshakeAction::ignore;
  if (facts.hasDownstream) return RelayHandshakeAction::refreshDownstream;
  return facts.downstreamsFull ? RelayHandshakeAction::refuseDownstream
                               : RelayHandshakeAction::promoteDownstream;
}

}  // namespace orvessa
