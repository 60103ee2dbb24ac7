#include "support/PrivateNetworkNamespace.h"

#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace orvessa::test {

std::optional<std::string> privateNetworkNamespaceRefusal(
    const char* marker, const std::vector<std::string>& interfaces) {
  if (marker == nullptr || std::string(marker) != "1") {
    return std::string(privateNetworkNamespaceVariable) + " is not 1";
  }
  // Every namespace has loopback: an empty list means the kernel could not be asked, and
  // nothing is known about where this process is.
  if (interfaces.empty()) return std::string("the network interfaces could not be listed");
  for (const auto& name : interfaces) {
    if (name != "lo") return "interface " + name + " exists besides loopback";
  }
  return std::nullopt;
}

std::vector<std::string> networkInterfaceNames() {
  // getifaddrs asks the kernel over netlink, which answers for this process's namespace;
  // /sys/class/net would show the namespace that mounted /sys, which netns-run.sh leaves alone.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (std::find(names.begin(), names.end(), entry->ifa_name) == names.end()) {
      names.emplace_back(entry->ifa_name);
    }
  }
  ::freeifaddrs(list);
  return names;
}

std::optional<std::string> whyNotInsidePrivateNetworkNamespace() {
  return privateNetworkNamespaceRefusal(std::getenv(privateNetworkNamespaceVariable),
                                        networkInterfaceNames());
}

bool isInsidePrivateNetworkNamespace() { return !whyNotInsidePrivateNetworkNamespace(); }

void reexecInsidePrivateNetworkNamespace(char** argv, const std::string& sourceRoot) {
  const std::string script = sourceRoot + "/scripts/netns-run.sh";
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return;
  std::vector<char*> arguments = {const_cast<char*>(script.c_str()), const_cast<char*>(self.c_str())};
  for (char** argument = argv + 1; *argument != nullptr; ++argument) arguments.push_back(*argument);
  arguments.push_back(nullptr);
  ::execv(script.c_str(), arguments.data());
  std::perror("netns-run.sh");
}

}  // namespace orvessa::test
