/*
 * Builds the diagnostics tab from three parts in order (preferences, fact cards, log panel), then
 * fills them. refresh copies the node's current settings and facts into the labels, and refreshLog
 * rebuilds the log list from scratch. The login switch keeps no state of its own: each change goes
 * to the node through SettingRequest, and the answer's handler calls refresh, which sets the
 * switch to what the node holds. Copying the log swaps the copy button's icon and sets copiedLog_
 * for copiedFeedbackMilliseconds, then a timer puts both back.
 */
#include "ui/DiagnosticsTab.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "node/NodeView.h"
#include "ui/SettingRequest.h"
#include "ui/CardFrame.h"
#include "ui/LogLineTone.h"
#include "guard/ProtectedSettingGate.h"
#include "ui/ResultLabel.h"
#include "ui/WiFiNameText.h"

namespace orvessa {
namespace {

// Every label made here wraps. The object name is set only when one is given.
QLabel* label(const QString& value, QWidget* parent, const char* name = nullptr) {
  auto* made = new QLabel(value, parent);
  made->setWordWrap(true);
  if (name) made->setObjectName(name);
  return made;
}

// Maps a log line's tone to its text colour. Error, success and information get fixed colours;
// plain lines take the palette's disabled text colour, so they follow the theme.
QColor colourOf(LogLineTone tone, const QPalette& palette) {
  switch (tone) {
    case LogLineTone::error:
      return QColor(255, 107, 107);
    case LogLineTone::success:
      return QColor(63, 185, 80);
    case LogLineTone::information:
      return QColor::fromRgbF(0.4f, 0.75f, 1.0f);
    case LogLineTone::plain:
      break;
  }
  // Plain tone breaks out to here, and so does any tone value the switch does not name.
  return palette.color(QPalette::Disabled, QPalette::WindowText);
}

}  // namespace

DiagnosticsTab::DiagnosticsTab(StudioContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  // The make functions assign the member pointers that refresh and refreshLog use, so all three
  // must run before those two calls.
  layout->addWidget(makePreferencesCard());
  layout->addWidget(makeFacts());
  layout->addWidget(makeLogPanel());
  layout->addStretch();
  refresh();
  refreshLog();
}

QWidget* DiagnosticsTab::makePreferencesCard() {
  auto* card = new CardFrame("系統設定與權限 (PREFERENCES & PERMISSIONS)", this);
  loginSwitch_ = new QCheckBox("登入時自動啟動 Orvessa 學生端", card);
  loginSwitch_->setObjectName("loginSwitch");
  card->body()->addWidget(loginSwitch_);
  card->body()->addWidget(label("開機登入後自動在背景啟動並監聽教師端廣播指令", card, "secondary"));
  autoStartError_ = new ResultLabel(card);
  autoStartError_->setObjectName("autoStartError");
  card->body()->addWidget(autoStartError_);
  // The switch is connected to clicked, not toggled, so only a user's click sends a request. When
  // refresh calls setChecked, it does not loop back into setLoginStart.
  connect(loginSwitch_, &QCheckBox::clicked, this, [this](bool checked) { setLoginStart(checked); });

  // The lock's input interception needs an X11 session, where it grabs keyboard and pointer;
  // there is no permission to grant and no settings page to open.
  auto* grabRow = new QHBoxLayout;
  auto* grabTexts = new QVBoxLayout;
  grabTexts->addWidget(label("X11 輸入獨佔 (Input Grab)", card));
  grabTexts->addWidget(
      label("鎖屏全域鍵盤攔截與 Super+Shift+U 緊急解鎖必須依賴 X11 桌面工作階段的輸入獨佔", card,
            "secondary"));
  grabRow->addLayout(grabTexts, 1);
  grabState_ = label({}, card, "grabState");
  grabRow->addWidget(grabState_);
  card->body()->addLayout(grabRow);
  return card;
}

QWidget* DiagnosticsTab::makeFacts() {
  auto* facts = new QWidget(this);
  auto* grid = new QGridLayout(facts);
  grid->setContentsMargins(0, 0, 0, 0);
  // Each fact becomes its own card in row 0, one column per fact, and its value label is renamed
  // figure. The four calls below fill columns 0 to 3.
  const auto fact = [&](int column, const char* title, QLabel* value) {
    auto* card = new CardFrame(title, facts);
    value->setObjectName("figure");
    card->body()->addWidget(value);
    grid->addWidget(card, 0, column);
  };
  deviceName_ = new QLabel(facts);
  wiFiName_ = new QLabel(facts);
  localIP_ = new QLabel(facts);
  fact(0, "本機主機名稱", deviceName_);
  fact(1, "目前 Wi-Fi", wiFiName_);
  fact(2, "區域網路 IP", localIP_);
  // The protocol card is fixed text; refresh never touches it.
  fact(3, "通訊協議", new QLabel("WebSocket / H.264", facts));
  return facts;
}

QWidget* DiagnosticsTab::makeLogPanel() {
  auto* panel = new CardFrame("orvessa-student-diag.log", this);
  logCount_ = panel->tag();
  logCount_->setObjectName("logCount");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  copyButton_ = new QToolButton(panel);
  copyButton_->setObjectName("copyLog");
  copyButton_->setText("複製全部");
  copyButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  copyButton_->setIcon(QIcon::fromTheme("edit-copy"));
  auto* clearButton = new QToolButton(panel);
  clearButton->setObjectName("clearLog");
  clearButton->setIcon(QIcon::fromTheme("user-trash", style()->standardIcon(QStyle::SP_TrashIcon)));
  clearButton->setToolTip("清除");
  buttons->addWidget(copyButton_);
  buttons->addWidget(clearButton);
  panel->body()->addLayout(buttons);
  logList_ = new QListWidget(panel);
  logList_->setObjectName("logList");
  logList_->setMaximumHeight(180);
  logList_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  logList_->setSelectionMode(QAbstractItemView::NoSelection);
  panel->body()->addWidget(logList_);
  connect(copyButton_, &QToolButton::clicked, this, [this] { copyLog(); });
  connect(clearButton, &QToolButton::clicked, this,
          [this] { context_.node->perform(NodeRequest::clearLog); });
  return panel;
}

QString DiagnosticsTab::wiFiNameShown() const { return wiFiName_->text(); }

void DiagnosticsTab::refresh() {
  const NodeState node = context_.node->state();
  loginSwitch_->setChecked(node.startAtLogin);
  // The grab state comes from the context, not from the node's state.
  grabState_->setText(context_.inputGrabAvailable ? "已授權" : "未授權");
  deviceName_->setText(QString::fromStdString(node.deviceName));
  // wiFiNameText formats the node's Wi-Fi name together with the context's wireless link.
  // wiFiNameShown reads the result back from this label.
  wiFiName_->setText(wiFiNameText(node.currentWiFiName, context_.wirelessLink()));
  localIP_->setText(QString::fromStdString(node.localIP));
}

void DiagnosticsTab::refreshLog() {
  const auto& lines = context_.node->logLines();
  // The row count before clearing decides the scroll below. The list jumps to its end only when
  // the count changed, for example from 12 rows to 13. The empty placeholder is one row, so a
  // first real line leaves the count at 1 and does not scroll.
  const int before = logList_->count();
  logList_->clear();
  logCount_->setText(QString("(%1 條記錄)").arg(lines.size()));
  // An empty log shows one greyed placeholder row, and the count label reads 0.
  if (lines.empty()) {
    logList_->addItem("// 尚無診斷記錄，系統正常監聽中…");
    logList_->item(0)->setForeground(palette().color(QPalette::Disabled, QPalette::WindowText));
    return;
  }
  int number = 0;
  for (const auto& line : lines) {
    auto* item = new QListWidgetItem(
        QString("%1  %2").arg(++number, 3, 10, QChar('0')).arg(QString::fromStdString(line)),
        logList_);
    item->setForeground(colourOf(toneOfLogLine(line), palette()));
  }
  // A changed count means rows were added or removed, and the newest line is kept in view.
  if (logList_->count() != before) logList_->scrollToBottom();
}

void DiagnosticsTab::setLoginStart(bool enabled) {
  // Clearing any earlier message first means only this attempt's outcome is shown.
  autoStartError_->clearResult();
  SettingRequest::send(*context_.node, context_.settingsGate,
                       SettingChange{.setting = NodeSetting::startAtLogin,
                                     .value = enabled ? "true" : "false",
                                     .adminPassword = std::nullopt},
                       this, [this](const SettingChangeAnswer& answer) {
                         // A refusal is a warning; the switch failing to turn on is an error.
                         if (!answer.accepted) {
                           // An accepted answer shows nothing here. For a refusal, the answer's
                           // text sets the severity: text starting with the warning sign shows as
                           // a status, and any other text as an error.
                           if (answer.text.starts_with("⚠️")) {
                             autoStartError_->showStatus(QString::fromStdString(answer.text));
                           } else {
                             autoStartError_->showResult(QString::fromStdString(answer.text),
                                                         ResultLabel::Kind::error);
                           }
                         }
                         // This runs on acceptance and refusal alike, so a refused click leaves
                         // the switch at the node's value.
                         refresh();  // the switch shows the setting in force
                       });
}

// Copies the node's raw lines joined by newlines, without the on-screen numbering.
void DiagnosticsTab::copyLog() {
  QStringList lines;
  for (const auto& line : context_.node->logLines()) lines << QString::fromStdString(line);
  QClipboard* clipboard = QApplication::clipboard();
  // The clipboard is cleared before the new text is set.
  clipboard->clear();
  clipboard->setText(lines.join('\n'));
  copiedLog_ = true;
  copyButton_->setIcon(QIcon::fromTheme("object-select", style()->standardIcon(QStyle::SP_DialogApplyButton)));
  // Each copy starts its own timer. With two copies 1000 ms apart, the first timer resets the icon
  // and flag 500 ms after the second copy. The timer is tied to this tab, so its callback does not
  // run once the tab is destroyed.
  QTimer::singleShot(copiedFeedbackMilliseconds, this, [this] {
    copiedLog_ = false;
    copyButton_->setIcon(QIcon::fromTheme("edit-copy"));
  });
}

}  // namespace orvessa
