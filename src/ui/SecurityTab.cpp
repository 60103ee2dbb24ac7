/*
 * Builds the security page from four stacked cards and keeps it in step with the node. Each action
 * turns a form field into a SettingChange and sends it, either through `change` or directly
 * through SettingRequest, which may have the settings gate ask for the administrator password
 * first. Every answer routed through `change` ends in `refresh`, and so does an accepted password.
 * `refresh` rereads NodeState and rewrites labels, visibility and the TLS switch, so after an
 * answer the page shows the settings in force rather than what was typed.
 */
#include "ui/SecurityTab.h"


#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "control/TextTrimming.h"
#include "guard/InputInterceptor.h"
#include "guard/KioskError.h"
#include "multicast/MulticastGroup.h"
#include "multicast/MulticastTransport.h"
#include "node/NodeView.h"
#include "ui/CardFrame.h"
#include "ui/ResultLabel.h"
#include "ui/SettingRequest.h"

namespace orvessa {
namespace {

// Word wrap keeps the long explanatory texts inside the card's width instead of widening it.
QLabel* paragraph(const QString& value, QWidget* parent, const char* name = "secondary") {
  auto* made = new QLabel(value, parent);
  made->setWordWrap(true);
  made->setObjectName(name);
  return made;
}

// Password echo mode masks what is typed; used for the three administrator password fields and for
// the classroom PIN.
QLineEdit* secureField(const QString& placeholder, const char* name, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(placeholder);
  return field;
}

QPushButton* button(const QString& title, const char* name, QWidget* parent) {
  auto* made = new QPushButton(title, parent);
  made->setObjectName(name);
  return made;
}

// QString::toStdString encodes as UTF-8, which is the form the node's std::string setting values
// take here.
std::string utf8(const QLineEdit* field) { return field->text().toStdString(); }

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

SecurityTab::SecurityTab(StudioContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(makeEmergencyCard());
  layout->addWidget(makePasswordCard());
  layout->addWidget(makeClassroomCard());
  layout->addWidget(makeQuitGuardCard());
  layout->addStretch();
  // Runs last because it writes into labels and fields that every card builder creates; before
  // that these pointers are unset.
  refresh();
}

QWidget* SecurityTab::makeEmergencyCard() {
  auto* card = new CardFrame("緊急解鎖快捷鍵 (EMERGENCY UNLOCK)", this);
  card->body()->addWidget(paragraph("硬體層級課堂緊急處置機制", card));
  card->body()->addWidget(paragraph(
      "在全螢幕鎖屏期間，若遇學生突發狀況或教師端斷開，巡堂教師或管理人員可在學生機按下 "
      "Super+Shift+U 快捷鍵呼出緊急解鎖面板。驗證本地管理員密碼後，系統將提供 60 "
      "秒臨時解除鎖定，倒數結束後自動恢復課堂管控。",
      card, "body"));
  // Left empty here; `refresh` fills it with whether the input interceptor is active.
  interceptorState_ = paragraph({}, card, "interceptorState");
  card->body()->addWidget(interceptorState_);
  return card;
}

QWidget* SecurityTab::makePasswordCard() {
  auto* card = new CardFrame("本地管理員密碼 (ADMIN PASSWORD)", this);
  // The card's tag label serves as the password badge, whose text `refresh` sets from whether a
  // password is stored.
  passwordBadge_ = card->tag();
  passwordBadge_->setObjectName("passwordBadge");
  passwordText_ = paragraph({}, card, "passwordText");
  card->body()->addWidget(passwordText_);
  openSettingsNotice_ = paragraph(
      "⚠️ 目前任何使用這台電腦的人都能變更教室 PIN、TLS 加密、組播群組、中繼節點模式、"
      "本機顯示與播放、登入時自動啟動與更新頻道。設定管理員密碼後，這些設定須輸入密碼才能變更。",
      card, "openSettingsNotice");
  card->body()->addWidget(openSettingsNotice_);
  oldPassword_ = secureField("目前密碼 (Current Password)", "oldPassword", card);
  newPassword_ = secureField("新密碼 (New Password)", "newPassword", card);
  confirmPassword_ = secureField("確認新密碼", "confirmPassword", card);
  // All three fields always exist; `refresh` hides the current-password field while no password is
  // stored, since there is nothing to check.
  for (auto* field : {oldPassword_, newPassword_, confirmPassword_}) card->body()->addWidget(field);
  savePasswordButton_ = button({}, "savePassword", card);
  card->body()->addWidget(savePasswordButton_, 0, Qt::AlignLeft);
  passwordResult_ = new ResultLabel(card);
  passwordResult_->setObjectName("passwordResult");
  card->body()->addWidget(passwordResult_);
  connect(savePasswordButton_, &QPushButton::clicked, this, [this] { savePassword(); });
  // Return in the confirmation field submits exactly as the button does, so the form can be
  // finished from the keyboard.
  connect(confirmPassword_, &QLineEdit::returnPressed, this, [this] { savePassword(); });
  return card;
}

// Holds three rows: the PIN with apply and clear, the TLS switch, and the group with apply and
// default. PIN and TLS report through one shared status label; the group has its own.
QWidget* SecurityTab::makeClassroomCard() {
  auto* card = new CardFrame("教室安全配對與組播設定 (CLASSROOM AUTH & MULTICAST)", this);
  card->body()->addWidget(paragraph(
      "設定與教師端一致的教室 PIN（HMAC-SHA256 抗偽造）與 TLS-PSK 加密開關，並可自訂 UDP "
      "組播群組 IP 以避免相鄰教室干擾。",
      card));
  card->body()->addWidget(paragraph(
      "白話說明：教室 PIN 是教師端與學生端共用的通關密語。每則指令都附上以 PIN 算出的簽章"
      "（HMAC-SHA256），不知道 PIN 的人無法冒充教師下指令；TLS-PSK 以同一組 PIN 為連線加密，"
      "不必安裝或管理任何憑證檔，所以稱為「零憑證」。",
      card));

  auto* pinRow = new QHBoxLayout;
  pinField_ = secureField("教室 PIN（須與教師端相同；留空＝危險指令停用）", "pinField", card);
  // Prefilled with the PIN in force; no PIN shows as an empty field.
  pinField_->setText(text(context_.node->classroomPIN().value_or("")));
  auto* applyPINButton = button("套用 PIN", "applyPIN", card);
  auto* clearPINButton = button("清除", "clearPIN", card);
  pinRow->addWidget(pinField_, 1);
  pinRow->addWidget(applyPINButton);
  pinRow->addWidget(clearPINButton);
  card->body()->addLayout(pinRow);
  pinSearchEstimate_ = paragraph({}, card, "pinSearchEstimate");
  card->body()->addWidget(pinSearchEstimate_);
  connect(applyPINButton, &QPushButton::clicked, this, [this] { applyPIN(); });
  connect(clearPINButton, &QPushButton::clicked, this, [this] { clearPIN(); });

  auto* tlsRow = new QHBoxLayout;
  tlsSwitch_ = new QCheckBox("啟用零憑證 TLS-PSK 端到端加密（AES-128-GCM，需先設定教室 PIN）", card);
  tlsSwitch_->setObjectName("tlsSwitch");
  // Starts from the node's state; `refresh` later also disables the box while no classroom PIN is
  // stored.
  tlsSwitch_->setChecked(context_.node->state().isTLSEnabled);
  auto* tlsTag = new QLabel("TLS-PSK", card);
  tlsTag->setObjectName("cardTag");
  tlsRow->addWidget(tlsSwitch_, 1);
  tlsRow->addWidget(tlsTag);
  card->body()->addLayout(tlsRow);
  // Only a person's click changes the setting; refreshing the box from the store does not.
  connect(tlsSwitch_, &QCheckBox::clicked, this, [this](bool checked) { setTLS(checked); });
  networkSecurityStatus_ = new ResultLabel(card);
  networkSecurityStatus_->setObjectName("networkSecurityStatus");
  card->body()->addWidget(networkSecurityStatus_);

  auto* groupRow = new QHBoxLayout;
  groupField_ = new QLineEdit(card);
  groupField_->setObjectName("groupField");
  groupField_->setPlaceholderText("組播群組 IP（預設 239.255.42.99）");
  groupField_->setText(text(context_.node->state().multicastGroup));
  auto* applyGroupButton = button("套用群組", "applyGroup", card);
  auto* defaultGroupButton = button("預設", "defaultGroup", card);
  groupRow->addWidget(groupField_, 1);
  groupRow->addWidget(applyGroupButton);
  groupRow->addWidget(defaultGroupButton);
  card->body()->addLayout(groupRow);
  connect(applyGroupButton, &QPushButton::clicked, this, [this] { applyGroup(); });
  connect(defaultGroupButton, &QPushButton::clicked, this, [this] { restoreDefaultGroup(); });
  multicastStatus_ = new ResultLabel(card);
  multicastStatus_->setObjectName("multicastStatus");
  card->body()->addWidget(multicastStatus_);
  return card;
}

// Informational only: the card has no controls, and `refresh` never touches it.
QWidget* SecurityTab::makeQuitGuardCard() {
  auto* card = new CardFrame("退出保護機制 (QUIT GUARD)", this);
  card->body()->addWidget(paragraph(
      "Orvessa 學生端攔截了系統級終止事件（含系統匣選單退出、Ctrl+Q 及關閉視窗）。"
      "若未驗證管理員密碼，程序將拒絕退出，以確保課堂全程受到防護。",
      card, "body"));
  return card;
}

void SecurityTab::refresh() {
  // One snapshot of the node state, so every widget below reflects the same moment.
  const NodeState node = context_.node->state();
  interceptorState_->setText(
      context_.interceptor.isActive()
          ? "X11 全局輸入攔截器已就緒 (Super+Shift+U 監聽中)"
          : "攔截器待命中（進入鎖屏時自動掛載，需 X11 桌面工作階段）");
  const bool stored = node.hasAdminPassword;
  passwordBadge_->setText(stored ? "已設定密碼 (加鹽雜湊)" : "未設定密碼");
  passwordText_->setText(
      stored ? "變更本機管理員密碼。此密碼僅以加鹽雜湊儲存於本機設定檔，用於 Super+Shift+U "
               "緊急解鎖及 Ctrl+Q 退出保護。"
             : "尚未設定管理員密碼。建議在電腦教室部署時預先設定，以防止學生私自退出監管或於緊急時無法解鎖。");
  // With no stored password there is nothing to verify, so the current-password field hides and
  // the open-settings warning shows instead.
  oldPassword_->setVisible(stored);
  openSettingsNotice_->setVisible(!stored);
  savePasswordButton_->setText(stored ? "變更密碼" : "保存密碼");
  // The switch can be used only once a classroom PIN is stored, as its own label requires.
  tlsSwitch_->setEnabled(node.hasClassroomPIN);
  tlsSwitch_->setChecked(node.isTLSEnabled);
  pinSearchEstimate_->setText(text(node.pinSearchEstimate));
}

void SecurityTab::savePassword() {
  // The previous result is cleared first, so a stale success or error never stands beside a new
  // attempt.
  passwordResult_->clearResult();
  // Checked locally before any request: nothing is sent when the two new fields differ. Two empty
  // fields count as matching and are sent.
  if (newPassword_->text() != confirmPassword_->text()) {
    passwordResult_->showResult("兩次輸入的密碼不一致", ResultLabel::Kind::error);
    return;
  }
  // Read before sending and captured by value, so the reply's wording and whether the old password
  // is attached follow the state before this change.
  const bool hadPassword = context_.node->state().hasAdminPassword;
  // Not through the gate: the old password is the form's own field.
  SettingChange change{.setting = NodeSetting::adminPassword,
                       .value = utf8(newPassword_),
                       .adminPassword = hadPassword ? std::optional<std::string>(utf8(oldPassword_))
                                                    : std::nullopt};
  // The answer may come at once or later; SettingRequest drops it if this tab has been destroyed
  // by then.
  SettingRequest::send(
      *context_.node, context_.settingsGate, std::move(change), this,
      [this, hadPassword](const SettingChangeAnswer& answer) {
        // A refusal keeps every field except as below, and no `refresh` runs on this path.
        if (!answer.accepted) {
          passwordResult_->showResult(text(answer.text), ResultLabel::Kind::error);
          // A wrong current password empties that field alone; the new one stays to retry.
          if (answer.text == KioskError::descriptionOf(KioskError::Case::oldPasswordMismatch)) {
            oldPassword_->clear();
          }
          return;
        }
        passwordResult_->showResult(hadPassword ? "✓ 密碼已變更（雜湊儲存，僅用於本地緊急解鎖）"
                                                : "✓ 密碼已保存（雜湊儲存，僅用於本地緊急解鎖）",
                                    ResultLabel::Kind::success);
        // The fields are emptied only after acceptance, so no password stays in the form;
        // `refresh` then shows the badge and button for a stored password.
        for (auto* field : {oldPassword_, newPassword_, confirmPassword_}) field->clear();
        refresh();
      });
}

void SecurityTab::setNetworkStatus(const QString& status) {
  // Goes through `showStatus`, so a success message must start with "✓" to show green. `refresh`
  // follows because a PIN or TLS change can alter which controls are enabled.
  networkSecurityStatus_->showStatus(status);
  refresh();
}

void SecurityTab::change(NodeSetting setting, std::string value, ResultLabel& status,
                         std::function<void()> accepted, std::function<void()> refused) {
  // The change carries no administrator password of its own; for a protected setting
  // SettingRequest fills it from the gate.
  SettingRequest::send(*context_.node, context_.settingsGate,
                       SettingChange{.setting = setting, .value = std::move(value),
                                     .adminPassword = std::nullopt},
                       this,
                       [this, &status, accepted = std::move(accepted),
                        refused = std::move(refused)](const SettingChangeAnswer& answer) {
                         if (answer.accepted) {
                           if (accepted) accepted();
                         } else {
                           // A refusal's text does not start with "✓", so `showStatus` shows it as
                           // a warning (amber), not as an error.
                           status.showStatus(text(answer.text));
                           if (refused) refused();
                         }
                         // Runs on both outcomes, after the callbacks, so a refused change puts
                         // the controls back to the node's settings.
                         refresh();
                       });
}

void SecurityTab::applyPIN() {
  const std::string typed = utf8(pinField_);
  // Surrounding whitespace and newlines are dropped, so "  1234\n" is sent as "1234". A field of
  // whitespace alone becomes empty, which is sent as a clear.
  const std::string pin(TextTrimming::trimmedWhitespaceAndNewlines(typed));
  change(
      NodeSetting::classroomPIN, pin, *networkSecurityStatus_,
      [this, cleared = pin.empty()] {
        setNetworkStatus(cleared ? "✓ 已清除教室 PIN" : "✓ 已套用教室 PIN（重啟 App 或重新連線生效）");
      },
      // The field shows the PIN still in force, not the one that was refused.
      [this] { pinField_->setText(text(context_.node->classroomPIN().value_or(""))); });
}

void SecurityTab::clearPIN() {
  // Sends an empty PIN. There is no refused callback, so on a refusal the field keeps what was
  // typed while the status shows why.
  change(NodeSetting::classroomPIN, {}, *networkSecurityStatus_, [this] {
    pinField_->clear();
    setNetworkStatus("✓ 已關閉教室 PIN 與 TLS");
  });
}

void SecurityTab::setTLS(bool enabled) {
  // On a refusal `refresh` puts the switch back to the setting in force.
  change(NodeSetting::tls, enabled ? "true" : "false", *networkSecurityStatus_, [this, enabled] {
    setNetworkStatus(enabled ? "✓ 已啟用 TLS-PSK 端到端加密" : "✓ 已關閉 TLS 加密");
  });
}

void SecurityTab::applyGroup() {
  const std::string typed = utf8(groupField_);
  const std::string group(TextTrimming::trimmedWhitespaceAndNewlines(typed));
  // Read as the receiver reads the stored text, so what is accepted here is what it joins.
  const auto parsed = MulticastGroup::parse(group);
  // A text that does not parse and an address outside the multicast range get the same message,
  // and nothing is sent.
  if (!parsed || !parsed->isInMulticastRange()) {
    multicastStatus_->showStatus("⚠️ 請輸入有效 IPv4 組播位址（224.x.x.x – 239.x.x.x）");
    return;
  }
  // A short form is stored as typed; the status names the group it means as well.
  const std::string joined = parsed->dottedText();
  // The status names the group once when its dotted form equals the typed text, otherwise adds the
  // dotted form in parentheses. There is no refused callback, so the field keeps the refused text.
  change(NodeSetting::multicastGroup, group, *multicastStatus_, [this, group, joined] {
    multicastStatus_->showStatus(
        text("✓ 已設定組播群組：" + group + (joined == group ? "" : "（即 " + joined + "）")));
  });
}

void SecurityTab::restoreDefaultGroup() {
  change(NodeSetting::multicastGroup, {}, *multicastStatus_, [this] {
    // After the node accepts the empty value, the field shows the group MulticastTransport derives
    // when no setting is stored.
    groupField_->setText(text(MulticastTransport::groupFromSetting(std::nullopt)));
    multicastStatus_->showStatus("✓ 已恢復預設 239.255.42.99");
  });
}

}  // namespace orvessa
