#pragma once

#include <memory>
#include <optional>

#include "packets/AgentControlMessage.h"

namespace orvessa {

class PeerLink;

// The service's end of the lock's typing: while a lock is in force the input guard holds the
// keyboard, so the session's lock windows hear no key, and the service (in no session, with no
// keymap) cannot tell what a key types. It passes every key event the guard forwards on to the
// session agent it serves now, whose lock screen types the unlock password with the session's
// keymap. The hotkey is not among its concerns: the service finds it by key position itself, so it
// works with no agent at all.
//
// Only the agent served gets the keys: another session's agent (a fast user switch) never sees
// what is typed at this keyboard. The keys are never logged. Main queue only.
class GuardKeyForwarder {
 public:
  struct Key {
    unsigned short code = 0;
    int value = 0;
    bool operator==(const Key&) const = default;
  };

  // The agent whose lock screen takes the keys from now on, in place of any other.
  void serve(std::shared_ptr<PeerLink> agent);
  // `agent`'s link is lost; nothing happens when it was not the one served.
  void agentLost(const std::shared_ptr<PeerLink>& agent);
  // One key event the guard forwarded; dropped when no agent is served.
  void forward(unsigned short code, int value);

  bool hasAgent() const { return agent_ != nullptr; }

  static AgentControlMessage message(Key key);
  // The key a `guardKey` message carries; none unless its fields are a key code the kernel uses
  // (decimal, below 0x300) and a value of 0, 1 or 2.
  static std::optional<Key> keyOf(const AgentControlMessage& message);

 private:
  std::shared_ptr<PeerLink> agent_;
};

}  // namespace orvessa
