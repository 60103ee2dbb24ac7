#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "system/SessionDirectory.h"

namespace orvessa::test {

// The login manager's answers, set by the test.
class ScriptedSessions final : public SessionDirectory {
 public:
  Lookup sessionOfProcess(std::int32_t pid) override {
    std::lock_guard guard(lock);
    const auto found = sessions.find(pid);
    if (found == sessions.end()) return {};
    return {found->second, {}};
  }
  std::mutex lock;
  std::map<std::int32_t, LoginSession> sessions;
};

}  // namespace orvessa::test
