#pragma once

#include <memory>
#include <string>

namespace orvessa {

// The platform's way to keep the displays from sleeping: on Linux the session's ScreenSaver
// inhibitor (or a logind idle lock). `begin` returns an opaque activity, or null when the
// platform refused; ending is dropping the activity.
class DisplaySleepInhibitor {
 public:
  struct Activity {
    virtual ~Activity() = default;  // ends the activity
  };

  virtual ~DisplaySleepInhibitor() = default;
  virtual std::unique_ptr<Activity> begin(const std::string& reason) = 0;
};

}  // namespace orvessa
