#pragma once

#include "platform/linux/DBusBus.h"
#include "system/DisplaySleepInhibitor.h"

namespace orvessa {

// Keeps the session from going idle through a logind "idle" inhibitor lock on the system bus:
// the lock lasts as long as we hold the descriptor logind hands out.
class LogindIdleInhibitor final : public DisplaySleepInhibitor {
 public:
  explicit LogindIdleInhibitor(DBusBus bus = DBusBus::system()) : bus_(std::move(bus)) {}

  // Null when logind cannot be reached or refuses.
  std::unique_ptr<Activity> begin(const std::string& reason) override;

 private:
  DBusBus bus_;
};

}  // namespace orvessa
