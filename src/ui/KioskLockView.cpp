/*
 * Builds the lock screen as widgets stacked in one grid cell. The broadcast surface and the lock
 * notice share the centre and take turns, the password panel sits over them, and the bottom notice
 * and input-state label hug the lower edges. refresh alone decides what is visible. It runs on
 * every change the lock model reports, through the observer registered in the constructor and
 * removed in the destructor. Password input comes from the field itself or through type(), and
 * both end in submit(), which hands the text to the lock model and refreshes when the answer
 * comes.
 */
#include "ui/KioskLockView.h"

#include "presentation/BroadcastFrameDelivery.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "ui/BroadcastVideoSurface.h"

namespace orvessa {
namespace {

// One style sheet for the whole view, keyed by the object names set below. Its light text assumes
// the near-black fill that paintEvent draws.
constexpr const char* lockStyle = R"(
  QLabel { color: #e6edf3; background: transparent; }
  QLabel#lockTitle { font-size: 34px; font-weight: bold; }
  QLabel#lockLine, QLabel#secondary { color: #8b949e; font-size: 16px; }
  QLabel#keyCap { border: 1px solid #8b949e; border-radius: 4px; padding: 2px 8px; }
  QLabel#inputBlocked { color: #6e7681; }
  QLabel#passwordError { color: #ff6b6b; }
  QLabel#blockedWarning { color: #d29922; font-weight: bold; }
  QWidget#passwordPanel, QWidget#bottomNotice { background: #161b22;
                                                border: 1px solid #30363d; border-radius: 10px; }
  QLineEdit { background: #0d1117; color: #e6edf3; border: 1px solid #30363d; border-radius: 6px;
              padding: 6px; font-size: 16px; }
  QPushButton { background: #1f6feb; color: white; border: none; border-radius: 6px;
                padding: 8px 18px; font-size: 15px; }
  QPushButton#emergencyUnlock { background: #21262d; border: 1px solid #30363d; }
)";

// refresh restores these defaults whenever the lock gives no reason for input not being blocked.
const QString blockedWarningText = "⚠ 緊急解鎖（Super+Shift+U）需要獨佔鍵盤與滑鼠，目前無法獨佔";
const QString blockedAdviceText = "請改用 X11 桌面工作階段，或關閉正在獨佔輸入的程式後重新鎖定";

// Labels made here are centred as well as wrapped. The object name is set only when one is given.
QLabel* label(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* made = new QLabel(text, parent);
  made->setAlignment(Qt::AlignCenter);
  made->setWordWrap(true);
  if (name) made->setObjectName(name);
  return made;
}

// A padlock, drawn: no symbol font is needed on the computer.
class LockGlyph final : public QWidget {
 public:
  // The fixed size matches the drawing below, which reaches x 66 of 72 and y 84 of 88.
  explicit LockGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(72, 88); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor("#e6edf3"), 7));
    // Qt measures arc angles in sixteenths of a degree, so 180 * 16 is the top half of the
    // ellipse. Its centre height, 6 + 46 / 2 = 29, is where the two legs start; they run down to y
    // 40, where the body begins.
    painter.drawArc(QRectF(16, 6, 40, 46), 0, 180 * 16);
    painter.drawLine(QPointF(16, 29), QPointF(16, 40));
    painter.drawLine(QPointF(56, 29), QPointF(56, 40));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#e6edf3"));
    // The body is a filled rounded block, 60 by 44, starting at y 40 where the legs end.
    painter.drawRoundedRect(QRectF(6, 40, 60, 44), 8, 8);
  }
};

}  // namespace

KioskLockView::KioskLockView(std::shared_ptr<LockModel> lock,
                             std::shared_ptr<BroadcastFrameDelivery> frameDelivery, QWidget* parent)
    : QWidget(parent),
      lock_(std::move(lock)),
      frameDelivery_(std::move(frameDelivery)) {
  setObjectName("kioskLockView");
  setMinimumSize(minimumWidth, minimumHeight);
  setStyleSheet(lockStyle);
  // Every layer shares cell (0, 0). Widgets created later are painted above earlier ones. The
  // alignment flags keep the smaller layers at their own size instead of stretching them over the
  // whole cell.
  auto* layers = new QGridLayout(this);
  layers->setContentsMargins(0, 0, 0, 0);
  // The surface is created first, so it sits beneath every other layer.
  surface_ = new BroadcastVideoSurface(frameDelivery_, this);
  layers->addWidget(surface_, 0, 0);
  lockNotice_ = makeLockNotice();
  layers->addWidget(lockNotice_, 0, 0, Qt::AlignCenter);
  passwordPanel_ = makePasswordPanel();
  layers->addWidget(passwordPanel_, 0, 0, Qt::AlignCenter);
  bottomNotice_ = makeBottomNotice();
  // Kept clear of the screen's bottom edge.
  auto* bottomArea = new QWidget(this);
  auto* bottomLayout = new QVBoxLayout(bottomArea);
  bottomLayout->setContentsMargins(0, 0, 0, 48);
  bottomLayout->addWidget(bottomNotice_);
  layers->addWidget(bottomArea, 0, 0, Qt::AlignHCenter | Qt::AlignBottom);
  inputState_ = label("Input blocked", this, "inputBlocked");
  inputState_->setContentsMargins(0, 0, 16, 12);
  layers->addWidget(inputState_, 0, 0, Qt::AlignRight | Qt::AlignBottom);

  // The observer calls refresh on every lock change. Its handle is kept so the destructor can
  // remove it before the view is gone.
  observer_ = lock_->addChangeObserver([this] { refresh(); });
  refresh();
}

KioskLockView::~KioskLockView() { lock_->removeChangeObserver(observer_); }

QWidget* KioskLockView::makeLockNotice() {
  auto* notice = new QWidget(this);
  auto* layout = new QVBoxLayout(notice);
  layout->addWidget(new LockGlyph(notice), 0, Qt::AlignHCenter);
  layout->addWidget(label("Locked by Orvessa", notice, "lockTitle"));
  layout->addWidget(label("Focus on the lesson.", notice, "lockLine"));
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* emergency = new QPushButton("Emergency Unlock", notice);
  emergency->setObjectName("emergencyUnlock");
  // Taking no focus means a click on this button leaves focus where it was, such as in the
  // password field.
  emergency->setFocusPolicy(Qt::NoFocus);
  row->addWidget(emergency);
  // Super stands for the command key on a Linux keyboard.
  for (const char* key : {"Super", "⇧", "U"}) row->addWidget(label(key, notice, "keyCap"));
  row->addStretch();
  layout->addLayout(row);
  // The view only forwards the request. Any change that follows reaches it through the observer
  // and refresh.
  connect(emergency, &QPushButton::clicked, this, [this] { lock_->requestEmergencyUnlock(); });
  return notice;
}

QWidget* KioskLockView::makePasswordPanel() {
  auto* panel = new QWidget(this);
  panel->setObjectName("passwordPanel");
  panel->setAttribute(Qt::WA_StyledBackground);
  panel->setMinimumWidth(360);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(24, 20, 24, 20);
  password_ = new QLineEdit(panel);
  password_->setObjectName("unlockPassword");
  password_->setEchoMode(QLineEdit::Password);
  password_->setPlaceholderText("管理員密碼");
  layout->addWidget(password_);
  passwordError_ = label("密碼錯誤", panel, "passwordError");
  layout->addWidget(passwordError_);
  panelHint_ = label({}, panel, "secondary");
  panelHint_->setObjectName("panelHint");
  layout->addWidget(panelHint_);
  auto* unlock = new QPushButton("解鎖", panel);
  unlock->setObjectName("unlockButton");
  unlock->setDefault(true);
  layout->addWidget(unlock);
  // The button and Enter in the field both go to submit.
  connect(unlock, &QPushButton::clicked, this, [this] { submit(); });
  connect(password_, &QLineEdit::returnPressed, this, [this] { submit(); });
  return panel;
}

QWidget* KioskLockView::makeBottomNotice() {
  auto* notice = new QWidget(this);
  notice->setObjectName("bottomNotice");
  notice->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(notice);
  layout->setContentsMargins(20, 12, 20, 12);
  // The grab of keyboard and pointer stands in for the permission another system asks for.
  blockedWarning_ = label(blockedWarningText, notice, "blockedWarning");
  blockedAdvice_ = label(blockedAdviceText, notice, "secondary");
  bottomHint_ = label({}, notice, "bottomHint");
  layout->addWidget(blockedWarning_);
  layout->addWidget(blockedAdvice_);
  layout->addWidget(bottomHint_);
  notice->setMinimumWidth(520);
  return notice;
}

void KioskLockView::refresh() {
  const LockModel& lock = *lock_;
  // The surface shows only while the delivery holds a broadcast picture; otherwise the lock notice
  // takes the centre. With no delivery at all, the notice always shows.
  const bool broadcasting = frameDelivery_ && frameDelivery_->hasBroadcastFrame();
  surface_->setVisible(broadcasting);
  lockNotice_->setVisible(!broadcasting);

  const bool panelOpen = lock.unlockRequested();
  const auto& hint = lock.unlockHint();
  passwordPanel_->setVisible(panelOpen);
  // showError_ stays as the last answer left it, even across closing and reopening the panel.
  passwordError_->setVisible(showError_);
  panelHint_->setVisible(hint.has_value());
  panelHint_->setText(QString::fromStdString(hint.value_or("")));
  // Focus is taken only on the step from closed to open, tracked by panelWasOpen_. Later refreshes
  // while the panel is open do not pull focus back.
  if (panelOpen && !panelWasOpen_) {
    // The panel opens with the keyboard on its field.
    window()->activateWindow();
    password_->setFocus(Qt::OtherFocusReason);
  }
  panelWasOpen_ = panelOpen;

  const bool blocked = lock.isInputBlocked();
  // Some cases: an open panel hides the notice. A closed panel with input blocked and no hint
  // hides it. With input not blocked, it shows with the warning and advice. Blocked with a hint,
  // it shows only the hint, because the warning and advice appear only while input is not blocked.
  bottomNotice_->setVisible(!panelOpen && (!blocked || hint.has_value()));
  blockedWarning_->setVisible(!blocked);
  blockedAdvice_->setVisible(!blocked);
  // A desktop that lets no program take the input: the lock stands, and says plainly that it does
  // not block.
  const std::string& unguarded = lock.inputNotBlockedReason();
  // When the lock gives a non-empty reason, both lines are replaced with text naming that reason;
  // otherwise the grab texts return.
  if (!unguarded.empty()) {
    blockedWarning_->setText(QString::fromStdString("⚠ 鍵盤與滑鼠未被屏蔽（" + unguarded + "）"));
    blockedAdvice_->setText(
        "此桌面不允許程式獨佔輸入，須由輸入防護服務（orvessa-input-guard）屏蔽");
  } else {
    blockedWarning_->setText(blockedWarningText);
    blockedAdvice_->setText(blockedAdviceText);
  }
  // Never "blocked" while it is not, except in the unlock window, which releases it on purpose.
  inputState_->setText(blocked || panelOpen ? "Input blocked" : "Input not blocked");
  bottomHint_->setVisible(hint.has_value());
  bottomHint_->setText(QString::fromStdString(hint.value_or("")));
  // The repaint makes paintEvent draw or drop the glow as the broadcast starts or stops.
  update();
}

void KioskLockView::submit() {
  // Once the lock has ended, submitting does nothing. The field is cleared before the answer
  // arrives, so a wrong password has to be typed again from an empty field.
  if (!lock_->isLocked()) return;
  const std::string typed = password_->text().toStdString();
  password_->clear();
  // The lock may end and remove this view's window before the answer comes (at once in one
  // process, later from the service): the answer reaches the view only while it exists.
  QPointer<KioskLockView> self(this);
  lock_->submitUnlock(typed, [self](bool unlocked) {
    if (!self) return;
    // The error shows for a refused password and hides for an accepted one.
    self->showError_ = !unlocked;
    self->refresh();
  });
}

void KioskLockView::type(const LockScreenKey& key) {
  // Keys passed in here count only while isPanelOpen() is true; otherwise each key is dropped.
  if (!isPanelOpen()) return;
  switch (key.edit) {
    case LockScreenKey::Edit::enter: submit(); break;
    case LockScreenKey::Edit::backspace: password_->backspace(); break;
    case LockScreenKey::Edit::escape: password_->clear(); break;
    // A key with no edit inserts its text at the cursor. Escape clears the whole entry, and
    // backspace removes one character.
    case LockScreenKey::Edit::none: password_->insert(QString::fromStdString(key.text)); break;
  }
}

void KioskLockView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The dark fill is painted under the broadcast too, because the surface's background is
  // transparent. Any space beside a fitted picture shows this colour.
  painter.fillRect(rect(), QColor(8, 10, 14));
  if (frameDelivery_ && frameDelivery_->hasBroadcastFrame()) return;
  // A soft glow at the centre while no broadcast fills the window.
  QRadialGradient glow(rect().center(), std::max(width(), height()) * 0.45);
  glow.setColorAt(0, QColor(31, 111, 235, 70));
  glow.setColorAt(1, QColor(31, 111, 235, 0));
  painter.fillRect(rect(), glow);
}

}  // namespace orvessa
