#pragma once

#include "guard/ProtectedSetting.h"
#include "guard/SettingChangeVerdict.h"
#include "guard/SettingsChangePolicy.h"

namespace orvessa {

class AlertPresenter;
class KioskConfig;

// The window's and the tray's way through the settings policy: when a password is needed it asks
// the person for it in a modal prompt, then lets the policy decide. Main thread.
class ProtectedSettingGate {
 public:
  ProtectedSettingGate(KioskConfig& config, AlertPresenter& alerts);

  // Whether changes go through without a password (none is stored).
  bool isOpen() const { return !policy_.needsPassword(); }

  // Asks for the password when one is stored; the caller changes the setting only when the
  // verdict allows it.
  SettingChangeVerdict authorize(ProtectedSetting setting);

  // For callers with no result line of their own (the tray): an alert with the refusal text.
  void showRefusal(const SettingChangeVerdict& verdict);

 private:
  SettingsChangePolicy policy_;
  AlertPresenter& alerts_;
};

}  // namespace orvessa
