/*
 * Builds the agent's window as a service-connection label above a read-only log view, starting as
 * disconnected; closing the window only hides it.
 */
#include "student/AgentWindow.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "control/OnScreenLog.h"

namespace orvessa {

AgentWindow::AgentWindow() {
  setObjectName("agentWindow");
  setWindowTitle("Orvessa 學生端");
  setMinimumSize(860, 580);
  auto* layout = new QVBoxLayout(this);
  connection_ = new QLabel(this);
  connection_->setObjectName("serviceConnection");
  layout->addWidget(connection_);
  lines_ = new QPlainTextEdit(this);
  lines_->setObjectName("logLines");
  lines_->setReadOnly(true);
  // Qt drops the oldest lines beyond this count, so the view keeps no more lines than the
  // on-screen log holds.
  lines_->setMaximumBlockCount(static_cast<int>(OnScreenLog::maxLines));
  layout->addWidget(lines_);
  setConnected(false);
}

void AgentWindow::setConnected(bool connected) {
  connection_->setText(connected ? "● 學生服務：已連線"
                                 : "○ 學生服務：未連線（鎖定與教師的指令仍由學生服務執行）");
}

void AgentWindow::appendLine(const std::string& line) {
  lines_->appendPlainText(QString::fromStdString(line));
}

void AgentWindow::clearLines() { lines_->clear(); }

void AgentWindow::closeEvent(QCloseEvent* event) {
  // Ignoring the close keeps the widget alive, so hiding it leaves the agent running.
  event->ignore();
  hide();
}

}  // namespace orvessa
