// The check every multicast and mDNS test relies on before it sends anything: yes only with the
// runner's variable set to 1 and loopback the only interface in sight.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/PrivateNetworkNamespace.h"

namespace {

using orvessa::test::networkInterfaceNames;
using orvessa::test::privateNetworkNamespaceRefusal;
using orvessa::test::privateNetworkNamespaceVariable;
using orvessa::test::whyNotInsidePrivateNetworkNamespace;

constexpr int namespaceRefused = 77;

// Runs `check` in a child process, in a network namespace of its own when `freshNamespace`, and
// returns what it reported; nothing when this machine will not make the namespace (not root).
// A child keeps the variable and the namespace away from the other tests of this program.
std::optional<std::string> inChild(bool freshNamespace, const std::function<std::string()>& check) {
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (freshNamespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(namespaceRefused);
    const std::string report = check();
    const bool written = ::write(ends[1], report.data(), report.size()) ==
                         static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  std::string report;
  char buffer[512];
  for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == namespaceRefused) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + report;
  return report;
}

std::string verdict() { return whyNotInsidePrivateNetworkNamespace().value_or("inside"); }

TEST(PrivateNetworkNamespaceTest, InsideOnlyWithTheVariableSetToOneAndLoopbackAlone) {
  const std::string notOne = std::string(privateNetworkNamespaceVariable) + " is not 1";
  struct Case {
    const char* marker;
    std::vector<std::string> interfaces;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1", {"lo"}, "inside"},
      {nullptr, {"lo"}, notOne},
      {"0", {"lo"}, notOne},
      {"", {"lo"}, notOne},
      {"yes", {"lo"}, notOne},
      {nullptr, {"lo", "eth0"}, notOne},
      {"1", {"lo", "eth0"}, "interface eth0 exists besides loopback"},
      {"1", {"wlan0", "lo"}, "interface wlan0 exists besides loopback"},
      {"1", {"docker0"}, "interface docker0 exists besides loopback"},
      {"1", {}, "the network interfaces could not be listed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privateNetworkNamespaceRefusal(c.marker, c.interfaces).value_or("inside"), c.expected)
        << "marker " << (c.marker ? c.marker : "(unset)") << ", "
        << ::testing::PrintToString(c.interfaces);
  }
}

TEST(PrivateNetworkNamespaceTest, OnThisMachineTheVariableAloneIsNotEnough) {
  std::vector<std::string> others;
  if (auto* list = ::if_nameindex()) {
    for (auto* entry = list; entry->if_index != 0; ++entry) {
      if (std::string(entry->if_name) != "lo") others.emplace_back(entry->if_name);
    }
    ::if_freenameindex(list);
  }
  if (others.empty()) GTEST_SKIP() << "this machine has only loopback: nothing to refuse here";

  const auto report = inChild(false, [] {
    ::setenv(privateNetworkNamespaceVariable, "1", 1);
    return verdict();
  });
  ASSERT_TRUE(report.has_value());
  // The refusal names one of the interfaces the kernel lists besides loopback.
  const std::string prefix = "interface ", suffix = " exists besides loopback";
  ASSERT_TRUE(report->starts_with(prefix) && report->ends_with(suffix)) << *report;
  const std::string named =
      report->substr(prefix.size(), report->size() - prefix.size() - suffix.size());
  EXPECT_THAT(others, ::testing::Contains(named)) << *report;
}

TEST(PrivateNetworkNamespaceTest, InANetworkNamespaceOfItsOwnItSaysYesOnlyWithTheVariable) {
  const auto report = inChild(true, [] {
    std::string seen;
    for (const auto& name : networkInterfaceNames()) seen += name + " ";
    ::unsetenv(privateNetworkNamespaceVariable);
    seen += "| " + verdict() + " | ";
    ::setenv(privateNetworkNamespaceVariable, "1", 1);
    return seen + verdict();
  });
  if (!report) GTEST_SKIP() << "this machine will not make a network namespace (needs root)";
  EXPECT_EQ(*report, "lo | " + std::string(privateNetworkNamespaceVariable) + " is not 1 | inside");
}

}  // namespace
