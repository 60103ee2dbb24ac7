#pragma once

#include <cstdint>
#include <string>

namespace orvessa {

// What the login manager says of one login session: the facts that decide whether an agent
// started in it may be served.
struct LoginSession {
  std::string id;
  std::uint32_t uid = 0;
  bool active = false;        // in the foreground of its seat
  std::string type;           // "x11", "wayland", "tty", "mir", "unspecified"
  std::string sessionClass;   // "user", "greeter", "lock-screen", "background", "manager"
  std::string seat;           // empty for a session without a seat (ssh, cron)
};

}  // namespace orvessa
