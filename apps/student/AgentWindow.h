#pragma once

#include <QWidget>
#include <string>

class QCloseEvent;
class QLabel;
class QPlainTextEdit;

namespace orvessa {

// The session agent's window until it shows the node's tabs: whether the service is reached and
// the on-screen log lines (the service's and the agent's own). Closing it only hides it: the
// agent keeps running for the lock windows, and a second start brings it back. Main thread.
class AgentWindow final : public QWidget {
 public:
  AgentWindow();

  void setConnected(bool connected);
  void appendLine(const std::string& line);
  void clearLines();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* connection_;
  QPlainTextEdit* lines_;
};

}  // namespace orvessa
