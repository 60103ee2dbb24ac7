#pragma once

#include <QWidget>
#include <string_view>

#include "guard/ProtectedSetting.h"
#include "ui/StudioContext.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvessa {

class ResultLabel;

// The security tab: the emergency unlock, the administrator password form, the classroom PIN,
// encryption and multicast group, and what the quit guard does.
class SecurityTab final : public QWidget {
 public:
  explicit SecurityTab(StudioContext& context, QWidget* parent = nullptr);

  void refresh();

  // The form's actions, as its buttons run them.
  void savePassword();
  void applyPIN();
  void clearPIN();
  void setTLS(bool enabled);
  void applyGroup();
  void restoreDefaultGroup();

 private:
  QWidget* makeEmergencyCard();
  QWidget* makePasswordCard();
  QWidget* makeClassroomCard();
  QWidget* makeQuitGuardCard();
  void setNetworkStatus(const QString& status);
  // Asks the settings gate; on a refusal shows its text in `status` and answers false.
  bool mayChange(ProtectedSetting setting, ResultLabel& status);
  // How long an online search of the PIN in force would take at the throttle's limit.
  void refreshPINEstimate();

  StudioContext& context_;
  QLabel* interceptorState_;
  QLabel* passwordBadge_;
  QLabel* passwordText_;
  // Said while no password is stored: anyone here can change what weakens the teacher.
  QLabel* openSettingsNotice_;
  QLineEdit* oldPassword_;
  QLineEdit* newPassword_;
  QLineEdit* confirmPassword_;
  QPushButton* savePasswordButton_;
  ResultLabel* passwordResult_;
  QLineEdit* pinField_;
  QLabel* pinSearchEstimate_;
  QCheckBox* tlsSwitch_;
  QLineEdit* groupField_;
  ResultLabel* networkSecurityStatus_;
  ResultLabel* multicastStatus_;
};

}  // namespace orvessa
