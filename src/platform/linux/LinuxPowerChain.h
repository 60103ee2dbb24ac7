#pragma once

#include <memory>

#include "platform/linux/DBusBus.h"
#include "system/ChildProcessRunner.h"
#include "system/SystemPowerChain.h"

namespace orvessa {

// The Linux power chain: logind over the system bus, then "systemctl poweroff|reboot", then
// "pkexec shutdown -h|-r now" (which asks for an administrator password).
namespace LinuxPowerChain {

// `runner` runs the commands of the later variants.
std::unique_ptr<SystemPowerChain> make(SystemPowerChain::LogSink log,
                                       std::shared_ptr<ChildProcessRunner> runner,
                                       DBusBus systemBus = DBusBus::system());

}  // namespace LinuxPowerChain
}  // namespace orvessa
