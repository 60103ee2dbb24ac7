#pragma once

#include <string>

namespace orvessa {

// The answer to one request to change a protected setting: go ahead, or why not (the text the
// person sees; the setting is then left as it was).
struct SettingChangeVerdict {
  enum class Outcome {
    allowed,
    // Allowed because no administrator password is stored: anyone may change it.
    open,
    // The person closed the password prompt.
    cancelled,
    // A password is stored and none came with the request.
    passwordMissing,
    passwordWrong,
    // A password was stored while this process ran and its record has since vanished: nothing
    // can be verified, so nothing is changed until the teacher sets a new password.
    passwordRecordLost,
    // Too many wrong passwords lately: not even checked until the pause is over.
    paused,
  };

  Outcome outcome = Outcome::allowed;
  std::string refusal;

  bool allowed() const { return outcome == Outcome::allowed || outcome == Outcome::open; }
};

}  // namespace orvessa
