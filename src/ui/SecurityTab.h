#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "node/NodeSetting.h"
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
  // Asks the node through the settings gate; runs `accepted`, or shows the refusal in `status`
  // and runs `refused`; then shows the settings in force.
  void change(NodeSetting setting, std::string value, ResultLabel& status,
              std::function<void()> accepted, std::function<void()> refused = {});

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
