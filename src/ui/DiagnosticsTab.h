#pragma once

#include <QWidget>

#include "ui/StudioContext.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QToolButton;

namespace orvessa {

class ResultLabel;

// The diagnostics tab: start at login and the input-grab check, four facts about this computer,
// and the on-screen log with copy and clear.
class DiagnosticsTab final : public QWidget {
 public:
  static constexpr int copiedFeedbackMilliseconds = 1500;

  explicit DiagnosticsTab(StudioContext& context, QWidget* parent = nullptr);

  void refresh();
  // Rebuilds the log panel from the node's log.
  void refreshLog();

  void setLoginStart(bool enabled);
  void copyLog();
  bool isShowingCopied() const { return copiedLog_; }
  // The "目前 Wi-Fi" fact.
  QString wiFiNameShown() const;

 private:
  QWidget* makePreferencesCard();
  QWidget* makeFacts();
  QWidget* makeLogPanel();

  StudioContext& context_;
  QCheckBox* loginSwitch_;
  ResultLabel* autoStartError_;
  QLabel* grabState_;
  QLabel* deviceName_;
  QLabel* wiFiName_;
  QLabel* localIP_;
  QLabel* logCount_;
  QToolButton* copyButton_;
  QListWidget* logList_;
  bool copiedLog_ = false;
};

}  // namespace orvessa
