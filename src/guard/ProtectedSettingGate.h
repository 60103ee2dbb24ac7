#pragma once

#include <optional>
#include <string>

#include "guard/ProtectedSetting.h"
#include "guard/SettingChangeVerdict.h"

namespace orvessa {

class AlertPresenter;

// The window's and the tray's side of the settings policy: when a password is stored it asks the
// person for it in a modal prompt, so the change request can carry it. The node that owns the
// settings decides (SettingsChangePolicy); nothing typed here is checked here. Main thread.
class ProtectedSettingGate {
 public:
  explicit ProtectedSettingGate(AlertPresenter& alerts);

  // What the person gave: a refusal (they cancelled, or a vanished password record makes asking
  // pointless), or go ahead with the password typed (none when no password is stored).
  struct Pass {
    SettingChangeVerdict verdict;
    std::optional<std::string> adminPassword;
  };

  // `passwordStored` and `recordLost` are the node's (its `hasAdminPassword`,
  // `adminPasswordRecordLost`).
  Pass collect(ProtectedSetting setting, bool passwordStored, bool recordLost);

  // For callers with no result line of their own (the tray): an alert with the refusal text.
  // Nothing after a cancel: the person closed the prompt themselves.
  void showRefusal(const SettingChangeVerdict& verdict);
  void showRefusal(const std::string& text);

 private:
  AlertPresenter& alerts_;
};

}  // namespace orvessa
