/*
 * Builds the ordered variants the power chain tries: logind, then systemctl, then pkexec shutdown.
 */
#include "platform/linux/LinuxPowerChain.h"

#include "platform/linux/LogindPowerVariant.h"
#include "system/CommandPowerVariant.h"

namespace orvessa::LinuxPowerChain {

std::unique_ptr<SystemPowerChain> make(SystemPowerChain::LogSink log,
                                       std::shared_ptr<ChildProcessRunner> runner,
                                       DBusBus systemBus) {
  std::vector<std::unique_ptr<PowerVariant>> variants;
  variants.push_back(std::make_unique<LogindPowerVariant>(std::move(systemBus)));
  // The power-off command comes first and the restart command second. Each command variant gets
  // its own copy of the shared runner pointer, so both use one runner.
  variants.push_back(std::make_unique<CommandPowerVariant>(
      "systemctl", std::vector<std::string>{"systemctl", "poweroff"},
      std::vector<std::string>{"systemctl", "reboot"}, runner));
  variants.push_back(std::make_unique<CommandPowerVariant>(
      "pkexec", std::vector<std::string>{"pkexec", "shutdown", "-h", "now"},
      std::vector<std::string>{"pkexec", "shutdown", "-r", "now"}, runner));
  return std::make_unique<SystemPowerChain>(std::move(variants), std::move(log));
}

}  // namespace orvessa::LinuxPowerChain
