// The diagnostics tab: start at login, and the log panel with its numbering, colours, copy and
// clear.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "system/LoginStartManager.h"
#include "ui/DiagnosticsTab.h"
#include "ui/LogLineTone.h"
#include "ui/ResultLabel.h"
#include "ui/StudioFixture.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

// The cases are tried in order against toneOfLogLine. The third line carries both a failure word
// and a connected word and must come out as error, which pins down the rule order. Lines that
// match no rule stay plain.
TEST(LogLineToneTest, TheFirstMatchingRuleColoursTheLine) {
  const std::pair<const char*, LogLineTone> cases[] = {
      {"音訊引擎啟動失敗: no device", LogLineTone::error},
      {"教師連線已中斷", LogLineTone::error},
      {"解碼錯誤：已連線", LogLineTone::error},  // the error rule comes first
      {"教師已連線（1 台）", LogLineTone::success},
      {"握手完成", LogLineTone::success},
      {"收到鎖定指令", LogLineTone::information},
      {"開始接收廣播", LogLineTone::information},
      {"正在監聽 _classroom-ctrl._tcp", LogLineTone::plain},
  };
  // Streaming the line into the failure message names which case failed.
  for (const auto& [line, tone] : cases) EXPECT_EQ(toneOfLogLine(line), tone) << line;
}

// Both helpers look widgets up by object name and dereference the result without a null check, so
// a renamed widget crashes the test instead of failing it.
class DiagnosticsTabTest : public StudioFixture {
 protected:
  QListWidget& list() { return *tab.findChild<QListWidget*>("logList"); }
  QString count() { return tab.findChild<QLabel*>("logCount")->text(); }

  DiagnosticsTab tab{*context};
};

// refreshLog is called explicitly after each change, because the tab does not follow appendLog by
// itself in this fixture. An empty log shows a single placeholder row and a count of 0. Real lines
// are numbered from 001 in three zero-padded digits.
TEST_F(DiagnosticsTabTest, LinesAreNumberedFromOneAndColouredByTheirWords) {
  listener->clearLog();
  tab.refreshLog();
  ASSERT_EQ(list().count(), 1);
  EXPECT_EQ(list().item(0)->text(), "// 尚無診斷記錄，系統正常監聽中…");
  EXPECT_EQ(count(), "(0 條記錄)");

  listener->appendLog("教師已連線（1 台）");
  listener->appendLog("收到鎖定指令");
  listener->appendLog("音訊引擎啟動失敗: no device");
  tab.refreshLog();
  ASSERT_EQ(list().count(), 3);
  EXPECT_EQ(count(), "(3 條記錄)");
  EXPECT_EQ(list().item(0)->text(), "001  教師已連線（1 台）");
  EXPECT_EQ(list().item(2)->text(), "003  音訊引擎啟動失敗: no device");
  // The expected colours follow the tones of the cases above: green for success, light blue for
  // information, red for error.
  EXPECT_EQ(list().item(0)->foreground().color(), QColor(63, 185, 80));
  EXPECT_EQ(list().item(1)->foreground().color(), QColor::fromRgbF(0.4f, 0.75f, 1.0f));
  EXPECT_EQ(list().item(2)->foreground().color(), QColor(255, 107, 107));
}

// The clipboard is first set to other text, so an empty result proves the copy overwrote it. The
// wait processes events for up to 5 s. The 50 ms slack covers the feedback timer having started at
// the click, slightly before `waited` began.
TEST_F(DiagnosticsTabTest, CopyingAnEmptyLogPutsAnEmptyTextOnTheClipboardAndShowsItForAMoment) {
  listener->clearLog();
  QApplication::clipboard()->setText("something else");
  tab.findChild<QToolButton*>("copyLog")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "");
  EXPECT_TRUE(tab.isShowingCopied());
  QElapsedTimer waited;
  waited.start();
  while (tab.isShowingCopied() && waited.elapsed() < 5000) QCoreApplication::processEvents();
  EXPECT_FALSE(tab.isShowingCopied());
  EXPECT_GE(waited.elapsed(), DiagnosticsTab::copiedFeedbackMilliseconds - 50);
}

// No refreshLog is called before copying. The expected text joins the listener's lines with "\n"
// and has no trailing newline.
TEST_F(DiagnosticsTabTest, CopyJoinsTheLinesAndClearEmptiesTheListenersLog) {
  listener->clearLog();
  listener->appendLog("one");
  listener->appendLog("two");
  tab.findChild<QToolButton*>("copyLog")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "one\ntwo");
  tab.findChild<QToolButton*>("clearLog")->click();
  EXPECT_TRUE(listener->log().lines().empty());
}

TEST_F(DiagnosticsTabTest, TheLoginSwitchTurnsStartAtLoginOnAndOffAndShowsAFailure) {
  auto& loginSwitch = *tab.findChild<QCheckBox*>("loginSwitch");
  LoginStartManager::disable();
  tab.refresh();
  ASSERT_FALSE(loginSwitch.isChecked());
  loginSwitch.click();
  EXPECT_TRUE(LoginStartManager::isEnabled());
  EXPECT_TRUE(loginSwitch.isChecked());
  loginSwitch.click();
  EXPECT_FALSE(LoginStartManager::isEnabled());
  EXPECT_FALSE(loginSwitch.isChecked());

  // A file where the unit's folder belongs: nothing can be written there, even by root.
  const auto blocked = LoginStartManager::unitPath().parent_path().parent_path();
  // Anything already at that folder's place is removed first. A regular file is then put where the
  // folder belongs, so creating the unit's folders must fail. The file is removed at the end so
  // later tests can write there.
  std::filesystem::remove_all(blocked);
  { std::ofstream(blocked) << "not a folder"; }
  loginSwitch.click();
  EXPECT_FALSE(loginSwitch.isChecked());
  const QString shown = tab.findChild<ResultLabel*>("autoStartError")->text();
  EXPECT_TRUE(shown.startsWith("自動啟動設定失敗：")) << shown.toStdString();
  // Requires the error text to be longer than the prefix, so some reason must follow it.
  EXPECT_GT(shown.size(), QString("自動啟動設定失敗：").size());
  std::filesystem::remove(blocked);
}

}  // namespace
