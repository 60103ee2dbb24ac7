#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvessa {

class ClassroomContext;
class Clock;
class KioskConfig;
class PreferenceStore;

// Changes the settings that weaken the teacher's control, and the administrator password, on
// behalf of someone who is not trusted to: the session agent passes on what the person at the
// computer asked for, and this decides (SettingsChangePolicy), applies what is allowed to the
// preferences and the running node, and answers with the text the window shows. A refused
// change leaves the setting as it was. Values and passwords are never logged.
//
// Each wrong administrator password costs a pause before the next one is even checked, as the
// lock's unlock panel does, so guessing through the local socket is no faster than at the lock.
// Main queue (the password check takes a good part of a second on purpose).
class ProtectedSettingsEditor {
 public:
  struct Services {
    KioskConfig& kioskConfig;
    std::shared_ptr<PreferenceStore> preferences;
    // Where the classroom PIN and the TLS switch are read and stored.
    std::shared_ptr<const ClassroomContext> classroom;
    const Clock& clock;
    // The running node's relay mode and dual display (the listener's switches).
    std::function<void(bool enabled)> setRelayMode;
    std::function<void(bool enabled)> setRelayDualDisplay;
    // Whether the session agent starts at login; an error text when it could not be changed.
    std::function<std::optional<std::string>(bool enabled)> setStartAtLogin;
    // One line for the diagnostic log per decision.
    std::function<void(const std::string& line)> log;
  };

  struct Answer {
    bool accepted = false;
    std::string text;
  };

  // Setting names as the local channel spells them.
  static constexpr const char* adminPasswordSetting = "adminPassword";

  explicit ProtectedSettingsEditor(Services services);

  // `setting` is one of the protected settings' names ("classroomPIN", "tls", "multicastGroup",
  // "relayMode", "dualDisplay", "startAtLogin", "updateChannel") or "adminPassword", whose
  // `value` is the new password and `adminPassword` the old one. Flags are "true" / "false"; an
  // empty PIN or group clears it (the group goes back to the default).
  Answer change(const std::string& setting, const std::string& value,
                const std::optional<std::string>& adminPassword);

 private:
  Answer changeAdminPassword(const std::string& newPassword,
                             const std::optional<std::string>& oldPassword);
  // The refusal text while wrong passwords pause the checks; none when a check may run.
  std::optional<std::string> pausedRefusal(const std::string& settingName) const;
  void passwordChecked(bool right);

  Services services_;
  int wrongPasswords_ = 0;
  std::chrono::nanoseconds pausedUntil_{0};
};

}  // namespace orvessa
