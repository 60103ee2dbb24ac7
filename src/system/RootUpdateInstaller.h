#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvessa {

// Has a package update installed by root: the one this process left in its hand-off folder
// (PackageUpdateHandOff). This process cannot install anything itself; it asks the service
// manager to start the installer's unit and waits for its end. Blocking, so the update's own
// thread calls it.
class RootUpdateInstaller {
 public:
  virtual ~RootUpdateInstaller() = default;

  // None when the installer installed the update; otherwise why not, as the user reads it. Gives
  // up waiting soon after `stopping` turns true (this program is ending: the package's upgrade
  // restarts it, and must not wait for a wait on itself); the installer runs on regardless.
  virtual std::optional<std::string> install(const std::function<bool()>& stopping) = 0;
};

}  // namespace orvessa
