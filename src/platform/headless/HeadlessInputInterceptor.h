#pragma once

#include <memory>
#include <string>

#include "guard/InputInterceptor.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

// The input interceptor of a node without a display: there is no local input to block, so the
// interception always installs, and a headless node keeps its lock like any other. Events can
// still be fed in (`deliver`) and meet the same rules, the hotkey's report included.
class HeadlessInputInterceptor final : public InputInterceptor {
 public:
  // The hotkey's report goes to `mainQueue`.
  explicit HeadlessInputInterceptor(std::shared_ptr<SerialQueue> mainQueue);

  bool install() override;
  void uninstall() override;
  bool isActive() const override { return isActive_; }

  std::string installFailureReason() const override {
    return permissionGranted_ ? std::string() : refusalReason_;
  }
  bool coversScreensWithoutBlocking() const override { return screensWithoutBlocking_; }

  // Playing a platform that refuses the interception (no permission, no grab).
  void setPermissionGranted(bool granted) { permissionGranted_ = granted; }
  // Playing a desktop that lets no program take the input (Wayland without the input guard):
  // every install is refused for `reason`, and a lock covers the screens all the same.
  void refuseAsUnguardedDesktop(std::string reason) {
    permissionGranted_ = false;
    refusalReason_ = std::move(reason);
    screensWithoutBlocking_ = true;
  }

  // One event from a device: its fate. Without an installed interception everything passes.
  EventDisposition deliver(const InputEvent& event);

  // How many interceptions were put in place, and how often a disabled one was switched back on.
  std::size_t installationsCreated() const { return installationsCreated_; }
  std::size_t reenableCount() const { return reenableCount_; }

 private:
  std::shared_ptr<SerialQueue> mainQueue_;
  bool permissionGranted_ = true;
  std::string refusalReason_;
  bool screensWithoutBlocking_ = false;
  bool isActive_ = false;
  std::size_t installationsCreated_ = 0;
  std::size_t reenableCount_ = 0;
};

}  // namespace orvessa
