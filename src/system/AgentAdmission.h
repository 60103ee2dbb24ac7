#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "system/PeerCredentials.h"
#include "system/SessionDirectory.h"

namespace orvessa {

// Decides whether the program at the other end of the service's local socket may act as the
// session agent: only a process of a user with an active graphical session on the served seat,
// and only one agent per session. The credentials are the kernel's (SO_PEERCRED), the session
// facts the login manager's, so neither can be claimed by the peer. A refused peer gets the
// reason as text and costs one log line. Any thread; one mutex guards the set of served sessions.
class AgentAdmission {
 public:
  struct Decision {
    bool admitted = false;
    std::string sessionID;  // the session served, when admitted
    std::string reason;     // why not, when refused
  };

  static constexpr const char* defaultSeat = "seat0";

  // `log` receives one line per decision; `seat` is the seat this computer's service serves.
  AgentAdmission(SessionDirectory& sessions, std::function<void(const std::string&)> log,
                 std::string seat = defaultSeat);

  // Admits the peer and counts its session as served until `release`.
  Decision admit(const PeerCredentials& peer);
  // The agent of `sessionID` has gone; a new one may connect.
  void release(const std::string& sessionID);

 private:
  Decision refuse(const PeerCredentials& peer, std::string reason);

  SessionDirectory& sessions_;
  std::function<void(const std::string&)> log_;
  std::string seat_;
  std::mutex lock_;
  std::set<std::string> served_;
};

}  // namespace orvessa
