#pragma once

// The one check that decides whether a test may send multicast or mDNS: only inside the private
// network namespace that scripts/netns-run.sh makes. Its variable alone is not enough (a stray
// export on a real machine would send onto the real network), so loopback must also be the only
// interface this process can see.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvessa::test {

// What scripts/netns-run.sh exports (as "1") inside the namespace it made.
inline constexpr const char* privateNetworkNamespaceVariable = "ORVESSA_IN_PRIVATE_NETNS";

// Why a process whose variable has the value `marker` (null when unset) and which sees these
// interfaces is not inside the private namespace; nothing when it is.
std::optional<std::string> privateNetworkNamespaceRefusal(
    const char* marker, const std::vector<std::string>& interfaces);

// The network interfaces of this process's namespace, as the kernel lists them.
std::vector<std::string> networkInterfaceNames();

// The check for this process: its environment and its interfaces.
std::optional<std::string> whyNotInsidePrivateNetworkNamespace();
bool isInsidePrivateNetworkNamespace();

// Runs this program again, with the same arguments, inside the namespace that
// `sourceRoot`/scripts/netns-run.sh makes; returns only when that cannot be done.
void reexecInsidePrivateNetworkNamespace(char** argv, const std::string& sourceRoot);

}  // namespace orvessa::test

// Skips the current test unless it runs inside the private network namespace.
#define ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS()                                        \
  do {                                                                                \
    if (const auto orvessaNetnsRefusal =                                              \
            ::orvessa::test::whyNotInsidePrivateNetworkNamespace()) {                 \
      GTEST_SKIP() << "needs the private network namespace of scripts/netns-run.sh: " \
                   << *orvessaNetnsRefusal;                                           \
    }                                                                                 \
  } while (false)
