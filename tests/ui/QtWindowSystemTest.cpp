// The desktop as the lock sees it through Qt: screens by their Qt object, a lock window covering
// its screen, and the notices the lock listens to.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "platform/qt/QtLockWindow.h"
#include "platform/qt/QtWindowSystem.h"
#include "ui/StudioFixture.h"

using namespace orvessa;

namespace {

// Builds the window system over scripted alerts and a content factory that counts each widget it
// makes, so a test can tell whether a lock window was actually built.
class QtWindowSystemTest : public ::testing::Test {
 protected:
  QApplication& application = test::offscreenApplication();
  test::ScriptedAlerts alerts;
  int contentsMade = 0;
  QtWindowSystem windows{alerts, [this] {
                           ++contentsMade;
                           return new QLabel("lock screen");
                         }};
};

TEST_F(QtWindowSystemTest, ALockWindowCoversTheScreenItWasMadeFor) {
  const auto screens = windows.screens();
  // One Screen is reported for each screen Qt knows.
  ASSERT_EQ(screens.size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
  const Screen& first = screens.front();
  EXPECT_NE(first.identity, 0u);

  // Kiosk options are set before the window is made; its stay-on-top and bypass-window-manager
  // flags are checked below.
  windows.setPresentationOptions(PresentationOptions::kiosk());
  auto window = windows.createLockWindow(first);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(contentsMade, 1);
  window->makeKeyAndOrderFront();
  QWidget* widget = static_cast<QtLockWindow&>(*window).widget();
  EXPECT_TRUE(widget->isVisible());
  // The widget's geometry must match the first Qt screen exactly.
  EXPECT_EQ(widget->geometry(), QGuiApplication::screens().front()->geometry());
  EXPECT_TRUE(widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(widget->windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
  window->orderOut();
  EXPECT_FALSE(widget->isVisible());

  // Same name and frame, but not a screen of this desktop: no window.
  Screen stranger = first;
  // Only the identity differs, so the refusal shows that screens are matched by identity, not by
  // name or frame.
  stranger.identity = first.identity + 1;
  EXPECT_EQ(windows.createLockWindow(stranger), nullptr);
}

TEST_F(QtWindowSystemTest, ScreenChangesAndLosingTheFocusAreHeardUntilTheObserverIsRemoved) {
  int screenChanges = 0;
  int resigned = 0;
  const auto screenToken = windows.addObserver(WindowEvent::screenParametersChanged,
                                               [&] { ++screenChanges; });
  const auto focusToken = windows.addObserver(WindowEvent::applicationResignedActive,
                                              [&] { ++resigned; });
  QScreen* screen = QGuiApplication::screens().front();
  // Signals are emitted directly to act as the desktop would.
  emit screen->geometryChanged(screen->geometry());
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  // Becoming active again must not count, so only the move to inactive adds to resigned.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(screenChanges, 1);
  EXPECT_EQ(resigned, 1);

  // After removal the same signals must leave both counts unchanged.
  windows.removeObserver(screenToken);
  windows.removeObserver(focusToken);
  emit screen->geometryChanged(screen->geometry());
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(screenChanges, 1);
  EXPECT_EQ(resigned, 1);
}

}  // namespace
