/*
 * Counts each wipe request and either answers it at once with wipeReport or queues its callback,
 * which finishWipe then answers oldest first.
 */
#include "support/RecordingSystemActions.h"

namespace orvessa::test {

void RecordingSystemActions::wipeUserFolders(WipeReport done) {
  ++wipes;
  if (holdWipes) {
    heldWipes_.push_back(std::move(done));
  } else if (done) {
    done(wipeReport);
  }
}

bool RecordingSystemActions::finishWipe(const std::string& report) {
  if (heldWipes_.empty()) return false;
  auto done = std::move(heldWipes_.front());
  heldWipes_.pop_front();
  if (done) done(report);
  return true;
}

}  // namespace orvessa::test
