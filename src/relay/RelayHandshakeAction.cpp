#include "relay/RelayHandshakeAction.h"

namespace orvessa {

RelayHandshakeAction decideHandshake(const RelayHandshakeFacts& facts) {
  const bool isTeacher = facts.role == PeerNodeRole::teacher;
  if (isTeacher && facts.isUpstream) return RelayHandshakeAction::refreshUpstream;
  // A registered student claiming to be the teacher would take the upstream away from the real
  // one and be sent every command meant for the room: a downstream stays a downstream.
  if (isTeacher) {
    return facts.hasDownstream ? RelayHandshakeAction::ignore
                               : RelayHandshakeAction::promoteUpstream;
  }
  const bool isStudent =
      facts.role == PeerNodeRole::student ||
      (!facts.role && facts.hasPending && (facts.pendingIsOutbound || facts.isHello));
  // The teacher's links never become downstreams too: the stream would go back up to the teacher.
  if (!isStudent || facts.isUpstream || facts.isAudioLink) return RelayHandshakeAction::ignore;
  return facts.hasDownstream ? RelayHandshakeAction::refreshDownstream
                             : RelayHandshakeAction::promoteDownstream;
}

}  // namespace orvessa
