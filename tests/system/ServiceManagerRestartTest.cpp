#include <gtest/gtest.h>

#include <unistd.h>

#include "support/ScopedEnvironmentVariable.h"
#include "system/ServiceManagerRestart.h"

namespace orvessa::test {
namespace {

// Only the program a unit started is restarted by it; a program that inherited the unit's
// variables from its parent (a terminal run as a unit) starts its own next copy.
TEST(ServiceManagerRestartTest, OnlyTheProcessTheUnitStartedIsRestartedByIt) {
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    const char* invocation;
    std::string execPID;
    bool restarted;
  };
  const Case cases[] = {
      {"", self, false},
      {"6a0f4c0e2b7d4a3c9b1e5f6a7b8c9d0e", self, true},
      {"6a0f4c0e2b7d4a3c9b1e5f6a7b8c9d0e", parent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.invocation) + " " + c.execPID);
    ScopedEnvironmentVariable invocation("INVOCATION_ID", c.invocation);
    ScopedEnvironmentVariable execPID("SYSTEMD_EXEC_PID", c.execPID);
    EXPECT_EQ(ServiceManagerRestart::restartsThisProcess(), c.restarted);
  }
}

}  // namespace
}  // namespace orvessa::test
