#pragma once

#include <memory>
#include <mutex>

#include "system/DisplaySleepInhibitor.h"

namespace orvessa {

// Keeps the displays awake while anyone needs them (a broadcast shown, the kiosk lock): one
// activity held while the count of `engage` calls exceeds that of `release` calls. Any thread.
class DisplayKeepAlive {
 public:
  static constexpr const char* reason = "Orvessa 正在接收教師屏幕廣播";

  explicit DisplayKeepAlive(std::shared_ptr<DisplaySleepInhibitor> inhibitor = nullptr);

  void engage();
  // Surplus calls leave the count at 0.
  void release();

  int refCount() const;
  bool isActivityOpen() const;

  // Without an inhibitor the count is kept but nothing is inhibited (headless servers have no
  // display to keep awake); one installed later covers the users already counted.
  void setInhibitor(std::shared_ptr<DisplaySleepInhibitor> inhibitor);

 private:
  // Under lock_: the inhibitor to begin an activity with, when one is needed and none is being
  // begun; marks the beginning.
  std::shared_ptr<DisplaySleepInhibitor> inhibitorToBegin();
  void beginActivity(const std::shared_ptr<DisplaySleepInhibitor>& inhibitor);

  mutable std::mutex lock_;
  std::shared_ptr<DisplaySleepInhibitor> inhibitor_;
  std::unique_ptr<DisplaySleepInhibitor::Activity> token_;
  int refCount_ = 0;
  bool beginning_ = false;  // an activity is being begun outside the lock
};

}  // namespace orvessa
