#pragma once

#include <string>

#include "guard/InputInterceptor.h"
#include "platform/linux/GuardInputInterceptor.h"

namespace orvessa {

// The lock's input blocking on a Linux desktop: the input guard in the kernel first, and where
// there is an X server, the X grab as a second layer above it.
//
// - The guard holds the devices: the lock is whole (on X11 the X grab is taken too; if another
//   program holds that one, nothing reaches it anyway, so the lock stands and the log says so).
// - No guard can block this session's input (none installed, one that serves another user, or
//   one that found no device to grab): on X11 the X grab alone holds, and `blockingShortfall`
//   says it is the weaker lock; on Wayland nothing can block, and the lock covers the screens
//   and says why input is free. Where the guard was only not installed, every later install
//   (the lock's reassert, each second) asks it again, and a guard that serves makes the lock whole.
// - The guard refused the grab ("device busy"): the lock fails with that reason (on Wayland it
//   covers the screens and says so), since a device held by another program is how input would
//   reach past the lock.
//
// Main queue, as both layers.
class LayeredInputInterceptor final : public InputInterceptor {
 public:
  static constexpr const char* xOnlyShortfall = "input blocked by the X server only";

  // `windowSystemLayer` is the X grab, or null on a desktop where no program may take input.
  LayeredInputInterceptor(GuardInputInterceptor& guard, InputInterceptor* windowSystemLayer,
                          GuardInputInterceptor::Log log);

  bool install() override;
  void uninstall() override;
  bool isActive() const override;
  std::string installFailureReason() const override { return failureReason_; }
  bool coversScreensWithoutBlocking() const override { return windowSystemLayer_ == nullptr; }
  std::string blockingShortfall() const override { return shortfall_; }
  bool typesIntoUnlockPanel() const override { return guard_.typesIntoUnlockPanel(); }

 private:
  GuardInputInterceptor& guard_;
  InputInterceptor* windowSystemLayer_;
  GuardInputInterceptor::Log log_;
  std::string failureReason_;
  std::string shortfall_;
};

}  // namespace orvessa
