/*
 * Tries the session's screen-saver inhibitor, then logind's idle lock, and returns the first
 * activity obtained; a line is logged only when both fail.
 */
#include "platform/linux/LinuxDisplaySleepInhibitor.h"

#include "control/DiagLog.h"

namespace orvessa {

std::unique_ptr<DisplaySleepInhibitor::Activity> LinuxDisplaySleepInhibitor::begin(
    const std::string& reason) {
  if (auto activity = screenSaver_.begin(reason)) return activity;
  if (auto activity = logind_.begin(reason)) return activity;
  DiagLog::log("無法保持螢幕喚醒：ScreenSaver 與 logind 皆不可用");
  return nullptr;
}

}  // namespace orvessa
