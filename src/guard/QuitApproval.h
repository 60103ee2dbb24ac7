#pragma once

#include <functional>

namespace orvessa {

// Who lets the person at the computer quit the program: in one process the quit guard's prompt,
// checked here; in the session agent the service, which alone holds the administrator
// password's hash, so its answer comes later. Main thread.
class QuitApproval {
 public:
  virtual ~QuitApproval() = default;

  // Asks the person (and whoever checks the password). `granted` runs once if the quit may go
  // ahead, before this returns or later; never when it may not.
  virtual void requestQuit(std::function<void()> granted) = 0;
};

}  // namespace orvessa
