#pragma once

#include <functional>

namespace orvessa::test {

// Runs `work` the way an ordinary user would meet the file system: the tests run as root in CI,
// and root may write or remove anything whatever the permissions say. Capabilities belong to a
// thread, so dropping them all in a thread of our own leaves the rest of the test program as it
// was. A test failure is recorded when they cannot be dropped (and `work` does not run then).
void runWithoutPrivileges(const std::function<void()>& work);

}  // namespace orvessa::test
