#pragma once

#include <memory>

#include "platform/linux/DBusBus.h"
#include "system/ChildProcessRunner.h"
#include "system/SystemPowerChain.h"

namespace orvessa {

// The Linux power chain: logind over the system bus, then "systemctl poweroff|reboot", then
// "pkexec shutdown -h|-r now" (which asks for an administrator password).
namespace LinuxPowerChain {

std::unique_ptr<SystemPowerChain> make(SystemPowerChain::LogSink log,
                                       DBusBus systemBus = DBusBus::system(),
                                       std::shared_ptr<ChildProcessRunner> runner = nullptr);

}  // namespace LinuxPowerChain
}  // namespace orvessa
