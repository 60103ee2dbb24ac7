/*
 * Drops every capability with a raw capset call in a fresh thread, runs the work there, and joins
 * it before returning.
 */
#include "support/WithoutPrivileges.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace orvessa::test {

void runWithoutPrivileges(const std::function<void()>& work) {
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    work();
  });
  worker.join();
}

}  // namespace orvessa::test
