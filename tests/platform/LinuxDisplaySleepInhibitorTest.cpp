/*
 * Tests the Linux display sleep inhibitor, which keeps the screen awake through a screen saver
 * service on the session bus and otherwise through a logind idle inhibitor on the system bus. Two
 * private buses play those two buses, and fake services record each call they receive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/FakeLogind.h"
#include "platform/FakeScreenSaver.h"
#include "platform/PrivateBus.h"
#include "platform/linux/LinuxDisplaySleepInhibitor.h"
#include "support/DiagLogCapture.h"
#include "system/DisplayKeepAlive.h"

namespace {

using orvessa::DBusBus;
using orvessa::DisplayKeepAlive;
using orvessa::LinuxDisplaySleepInhibitor;
using Calls = std::vector<std::string>;

constexpr const char* reason = "Orvessa 正在接收教師屏幕廣播";

// Two private buses stand in for the session bus and the system bus.
class LinuxDisplaySleepInhibitorTest : public ::testing::Test {
 protected:
  // Each call builds a fresh inhibitor bound to both private buses.
  std::shared_ptr<LinuxDisplaySleepInhibitor> makeInhibitor() {
    return std::make_shared<LinuxDisplaySleepInhibitor>(DBusBus::at(sessionBus_.address()),
                                                        DBusBus::at(systemBus_.address()));
  }

  orvessa::test::PrivateBus sessionBus_;
  orvessa::test::PrivateBus systemBus_;
};

TEST_F(LinuxDisplaySleepInhibitorTest, TheKeepAliveHoldsOneScreenSaverInhibitionForAllItsUsers) {
  orvessa::test::FakeScreenSaver screenSaver(sessionBus_.address());
  orvessa::test::FakeLogind logind(systemBus_.address());
  DisplayKeepAlive keepAlive(makeInhibitor());

  // Two engages produce one Inhibit. The first release keeps it, and only the last release sends
  // UnInhibit with the cookie 42 that the fake returned.
  keepAlive.engage();
  keepAlive.engage();
  keepAlive.release();
  EXPECT_EQ(screenSaver.calls(), Calls{std::string("Inhibit Orvessa|") + reason + " -> 42"});
  keepAlive.release();
  EXPECT_EQ(screenSaver.calls(),
            (Calls{std::string("Inhibit Orvessa|") + reason + " -> 42", "UnInhibit 42"}));
  // While a screen saver answers, logind is never asked.
  EXPECT_TRUE(logind.calls().empty());
}

TEST_F(LinuxDisplaySleepInhibitorTest, WithoutAScreenSaverALogindIdleLockIsHeldUntilTheEnd) {
  orvessa::test::FakeLogind logind(systemBus_.address());
  auto activity = makeInhibitor()->begin(reason);
  ASSERT_NE(activity, nullptr);
  EXPECT_EQ(logind.calls(), Calls{std::string("Inhibit idle|Orvessa|") + reason + "|block"});
  // Block mode holds the idle lock. Dropping the activity must release it, which the fake observes
  // and the test waits for.
  EXPECT_EQ(logind.heldInhibitors(), 1);
  activity.reset();
  EXPECT_TRUE(logind.waitUntilInhibitorsReleased());
}

TEST_F(LinuxDisplaySleepInhibitorTest, WithNeitherServiceItSaysSoAndHoldsNothing) {
  orvessa::test::DiagLogCapture log;
  // Neither fake is started, so begin returns null after logging a line that names both services
  // as unavailable.
  EXPECT_EQ(makeInhibitor()->begin(reason), nullptr);
  EXPECT_TRUE(log.contains("無法保持螢幕喚醒：ScreenSaver 與 logind 皆不可用"));
}

}  // namespace
