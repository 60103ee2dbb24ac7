#pragma once

#include <QWidget>
#include <memory>

#include "guard/LockModel.h"
#include "guard/LockScreenKey.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvessa {

class BroadcastFrameDelivery;
class BroadcastVideoSurface;

// What every lock window shows: the teacher's broadcast when there is one, otherwise the lock
// notice with its emergency button; the unlock panel while the unlock window is open; the reason
// when input is not blocked, or the lock's hint. It holds no lock logic: it reads the lock
// model's observable fields (the kiosk controller's in one process, the service's in a session
// agent) and calls `requestEmergencyUnlock` and `submitUnlock`.
class KioskLockView final : public QWidget {
 public:
  static constexpr int minimumWidth = 800;
  static constexpr int minimumHeight = 600;

  // `frameDelivery`: the broadcast the view shows; none: the notice only.
  KioskLockView(std::shared_ptr<LockModel> lock,
                std::shared_ptr<BroadcastFrameDelivery> frameDelivery, QWidget* parent = nullptr);
  ~KioskLockView() override;

  // The unlock button and Return in the password field.
  void submit();
  // A key the keyboard's own events do not bring (the input guard holds it), typed into the
  // unlock panel: its text at the cursor, or Backspace, Enter (the submit) and Escape (the field
  // emptied). Nothing while the panel is closed.
  void type(const LockScreenKey& key);
  bool isPanelOpen() const { return lock_->isLocked() && lock_->unlockRequested(); }
  bool showsError() const { return showError_; }
  BroadcastVideoSurface* surface() const { return surface_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* makeLockNotice();
  QWidget* makePasswordPanel();
  QWidget* makeBottomNotice();
  void refresh();

  std::shared_ptr<LockModel> lock_;
  std::shared_ptr<BroadcastFrameDelivery> frameDelivery_;
  LockModel::ChangeObserverToken observer_ = 0;
  bool showError_ = false;
  bool panelWasOpen_ = false;
  BroadcastVideoSurface* surface_;
  QWidget* lockNotice_;
  QWidget* passwordPanel_;
  QLineEdit* password_;
  QLabel* passwordError_;
  QLabel* panelHint_;
  QWidget* bottomNotice_;
  QLabel* blockedWarning_;
  QLabel* blockedAdvice_;
  QLabel* bottomHint_;
  QLabel* inputState_;
};

}  // namespace orvessa
