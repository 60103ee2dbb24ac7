#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/PreferenceStore.h"
#include "control/RepeatedLineLimiter.h"
#include "runtime/Clock.h"

namespace orvessa {

// Where the classroom settings are read from: the process arguments, the preference store and
// the clock that says which 30-second slot "now" is. Nothing here is cached: the PIN and the TLS
// switch are read afresh from these sources on every call, so a change reaches the next message
// built or checked.
//
// The process installs one context at start-up; code that is not handed a context uses that one.
// Tests build their own with a memory store and a manual clock.
class ClassroomContext {
 public:
  // `clock` must outlive the context. Without a store nothing is stored and nothing is read back.
  ClassroomContext(std::vector<std::string> arguments, std::shared_ptr<PreferenceStore> preferences,
                   const Clock& clock);

  // The full process argument list, program path first.
  const std::vector<std::string>& arguments() const { return arguments_; }
  PreferenceStore* preferences() const { return preferences_.get(); }
  const Clock& clock() const { return *clock_; }
  // Spaces the refusal lines of the classroom gate: one per sender and command a second.
  RepeatedLineLimiter& refusalLines() const { return refusalLines_; }

  // The context in force for this process: until one is installed, no arguments, no store and
  // the system clock. Any thread.
  static std::shared_ptr<const ClassroomContext> current();
  static void install(std::shared_ptr<const ClassroomContext> context);

 private:
  std::vector<std::string> arguments_;
  std::shared_ptr<PreferenceStore> preferences_;
  const Clock* clock_;
  mutable RepeatedLineLimiter refusalLines_{std::chrono::seconds(1)};
};

}  // namespace orvessa
