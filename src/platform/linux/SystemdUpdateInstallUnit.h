#pragma once

#include <chrono>
#include <string>

#include "platform/linux/DBusBus.h"
#include "system/RootUpdateInstaller.h"

namespace orvessa {

// The root installer as a systemd unit: StartUnit(unit, "replace") on the manager, then the
// job's JobRemoved signal, and for a failed run the unit's ExecMainStatus, which the installer
// sets to the reason it refused (UpdateInstallRefusal). polkit decides whether this process may
// start the unit; a refusal comes back as the call's error and is told as such.
class SystemdUpdateInstallUnit final : public RootUpdateInstaller {
 public:
  // How long an installation may take before the wait gives up (the unit's own limit is 15 min).
  static constexpr std::chrono::minutes maxWait{20};
  // How often the wait looks at whether this program is ending.
  static constexpr std::chrono::milliseconds stopCheckInterval{100};

  SystemdUpdateInstallUnit(DBusBus bus, std::string unit,
                           std::chrono::milliseconds wait = maxWait)
      : bus_(std::move(bus)), unit_(std::move(unit)), wait_(wait) {}

  std::optional<std::string> install(const std::function<bool()>& stopping) override;

 private:
  DBusBus bus_;
  std::string unit_;
  std::chrono::milliseconds wait_;
};

}  // namespace orvessa
