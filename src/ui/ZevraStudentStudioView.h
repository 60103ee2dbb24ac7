#pragma once

#include <QWidget>
#include <array>
#include <functional>

#include "ui/StudioContext.h"
#include "ui/ZevraStudentTab.h"

class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace orvessa {

class AboutTab;
class DiagnosticsTab;
class SecurityTab;
class StreamTab;

// The student's main window: a top bar (product, tab buttons, Wi-Fi, connection and lock
// state), the four tabs and a footer. It follows the node's and the lock controller's
// change notices, never a timer. Main thread.
class ZevraStudentStudioView final : public QWidget {
 public:
  static constexpr int minimumWidth = 860;
  static constexpr int minimumHeight = 580;

  explicit ZevraStudentStudioView(StudioContext& context, QWidget* parent = nullptr);
  ~ZevraStudentStudioView() override;

  // Asked when the window's close box or Ctrl+Q asks the program to quit; true lets it end.
  std::function<bool()> onQuitRequested;
  // Asked when the window's close box is used; true lets it close. None: a quit request.
  std::function<bool()> onCloseRequested;
  // Runs once, when the window is first shown.
  std::function<void()> onFirstShown;

  ZevraStudentTab selectedTab() const { return selectedTab_; }
  void selectTab(ZevraStudentTab tab);
  // The menu of the window's own menu bar (the tray menu's items where there is no tray).
  QMenu& windowMenu() const { return *windowMenu_; }

  StreamTab& streamTab() const { return *streamTab_; }
  SecurityTab& securityTab() const { return *securityTab_; }
  DiagnosticsTab& diagnosticsTab() const { return *diagnosticsTab_; }
  AboutTab& aboutTab() const { return *aboutTab_; }

  // Re-reads every shown state; the change notices call it.
  void refresh();

  // The size the window opens at where the screen has room (Qt opens a window at most two thirds
  // of the screen, and never below the minimum): a larger preview on a larger screen.
  QSize sizeHint() const override { return {1120, 760}; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* makeTopBar();
  QWidget* makeFooter();
  void followTabRequests();
  void subscribe();

  StudioContext& context_;
  ZevraStudentTab selectedTab_ = ZevraStudentTab::stream;
  bool wasShown_ = false;
  QMenu* windowMenu_;
  QLabel* relayBadge_;
  std::array<QPushButton*, 4> tabButtons_{};
  QLabel* wiFiName_;
  QLabel* connectionIndicator_;
  QLabel* connectionState_;
  QLabel* lockIcon_;
  QLabel* lockState_;
  QStackedWidget* tabs_;
  StreamTab* streamTab_;
  SecurityTab* securityTab_;
  DiagnosticsTab* diagnosticsTab_;
  AboutTab* aboutTab_;
};

}  // namespace orvessa
