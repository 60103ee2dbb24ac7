#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "system/LoginSession.h"

namespace orvessa {

// The login manager's record of sessions, asked by process.
class SessionDirectory {
 public:
  struct Lookup {
    std::optional<LoginSession> session;  // none: the process belongs to no session
    std::string error;                    // set when the login manager could not be asked
  };

  virtual ~SessionDirectory() = default;
  // The session `pid` belongs to. Blocks for at most a few seconds.
  virtual Lookup sessionOfProcess(std::int32_t pid) = 0;
};

}  // namespace orvessa
