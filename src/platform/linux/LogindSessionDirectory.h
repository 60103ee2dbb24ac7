#pragma once

#include "platform/linux/DBusBus.h"
#include "system/SessionDirectory.h"

namespace orvessa {

// The session directory as logind keeps it: Manager.GetSessionByPID, then the session's Id,
// User, Active, Type, Class and Seat properties. A new bus connection per lookup, so it may be
// asked from any thread; each call waits at most five seconds.
class LogindSessionDirectory final : public SessionDirectory {
 public:
  explicit LogindSessionDirectory(DBusBus bus = DBusBus::system());

  Lookup sessionOfProcess(std::int32_t pid) override;

 private:
  DBusBus bus_;
};

}  // namespace orvessa
