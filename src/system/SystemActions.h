#pragma once

#include <functional>
#include <string>

#include "system/PowerAction.h"

namespace orvessa {

// What the node asks of the computer and of the desktop session on a teacher's order: power,
// starting an application, emptying the user's folders, the display's brightness, and keeping
// the displays awake. Callers see only this interface, so where the work is done (in this
// process, or by the session's agent at the other end of a local socket) is the composition
// root's choice, not theirs.
//
// Main queue: every operation is called there and returns at once or after doing the work in
// place; a result (the wipe's report) comes back through a callback, also on the main queue,
// at most once and possibly after the call has returned. Callers hold what the callback needs
// weakly: an implementation that loses its worker drops the callback unanswered.
class SystemActions {
 public:
  using WipeReport = std::function<void(std::string report)>;

  virtual ~SystemActions() = default;

  // Shuts the computer down or restarts it; each failed way is logged by the implementation.
  virtual void runPowerAction(PowerAction action) = 0;
  // Starts the application the teacher names by its application ID (a desktop-file ID here).
  virtual void launchApplication(const std::string& applicationID) = 0;
  // Empties Documents and Downloads and reports what happened in one line.
  virtual void wipeUserFolders(WipeReport done) = 0;
  // 0.0...1.0; the implementation clamps it and ignores what is not a finite number.
  virtual void setBrightness(float level) = 0;
  // Counted: the displays stay awake while engagements outnumber releases; surplus releases
  // leave the count at 0.
  virtual void engageKeepAwake() = 0;
  virtual void releaseKeepAwake() = 0;
};

}  // namespace orvessa
