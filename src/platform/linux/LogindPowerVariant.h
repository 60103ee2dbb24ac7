#pragma once

#include "platform/linux/DBusBus.h"
#include "system/PowerVariant.h"

namespace orvessa {

// Powers off or restarts through logind's PowerOff/Reboot on the system bus, without asking
// for authentication (the later variants of the chain may ask).
class LogindPowerVariant final : public PowerVariant {
 public:
  explicit LogindPowerVariant(DBusBus bus = DBusBus::system()) : bus_(std::move(bus)) {}

  std::string source() const override { return "logind"; }
  std::optional<std::string> run(PowerAction action) override;

 private:
  DBusBus bus_;
};

}  // namespace orvessa
