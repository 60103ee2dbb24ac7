#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/PeerSource.h"

namespace orvessa {

class AuthFailureThrottle;

// One accepted connection as the authentication-failure throttle follows it: the connection's
// transport settles how its authentication ended (the TLS-PSK handshake, or none on a plain
// link), and the link reports control messages the classroom gate refused. A connection dropped
// before it settled counts as no authentication. Any thread.
class AuthAttempt {
 public:
  enum class Outcome {
    failed,            // the peer offered a pre-shared key and it was not ours
    succeeded,         // the peer proved it holds the classroom key
    noAuthentication,  // plain link, or the connection ended before a key was offered
  };

  // A link is closed at its third refused control message: a peer guessing tags must come back
  // through the throttle for every few guesses, while a teacher whose message slipped just past
  // the time window is not cut off for it.
  static constexpr std::size_t maxRefusedCommandsPerLink = 3;

  AuthAttempt(std::weak_ptr<AuthFailureThrottle> throttle, PeerSource source, bool isReserved);
  ~AuthAttempt();
  AuthAttempt(const AuthAttempt&) = delete;
  AuthAttempt& operator=(const AuthAttempt&) = delete;

  const PeerSource& source() const { return source_; }

  // Only the first call counts. `line` says what happened, for the log (summed per source);
  // empty for nothing worth a line.
  void settle(Outcome outcome, std::string line = {});
  // How the connection is ended early, set by the transport that adopts it; until then (or
  // once settled) none.
  void setCutOff(std::function<void()> cutOff);
  // Ends the connection if it has not settled; false when it cannot (not adopted yet).
  bool cutOff();
  bool canBeCutOff();

  // The classroom gate refused a control message on this connection; `line` is its refusal line.
  // True when the link should now be closed.
  bool commandRefused(std::string line);

 private:
  const std::weak_ptr<AuthFailureThrottle> throttle_;
  const PeerSource source_;
  std::mutex lock_;
  bool isReserved_;  // holds one unit of the global failure budget until it settles
  bool isSettled_ = false;
  std::size_t refusedCommands_ = 0;
  std::function<void()> cutOff_;
};

}  // namespace orvessa
