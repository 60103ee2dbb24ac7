// The security tab as a technician uses it: the password form, the classroom PIN and encryption
// switch, and the multicast group field.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "control/ClassroomAuth.h"
#include "control/PreferenceKeys.h"
#include "multicast/MulticastTransport.h"
#include "ui/ResultLabel.h"
#include "ui/SecurityTab.h"
#include "ui/StudioFixture.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

// Drives a SecurityTab over the StudioFixture context, reaching its widgets by object name.
class SecurityTabTest : public StudioFixture {
 protected:
  // Records a failure naming the widget when no child has that name.
  template <typename Widget>
  Widget& child(const char* name) {
    auto* found = tab.findChild<Widget*>(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
  }
  void type(const char* field, const QString& text) { child<QLineEdit>(field).setText(text); }
  // Fills all three fields and presses save; the fields keep their text between calls unless the
  // tab empties them.
  void submitPassword(const QString& old, const QString& fresh, const QString& confirmation) {
    type("oldPassword", old);
    type("newPassword", fresh);
    type("confirmPassword", confirmation);
    child<QPushButton>("savePassword").click();
  }
  QString result(const char* name) { return child<ResultLabel>(name).text(); }

  SecurityTab tab{*context};
};

TEST_F(SecurityTabTest, APasswordMismatchIsReportedBeforeItsLengthAndStoresNothing) {
  // Both entries are too short, yet the mismatch is the message shown, so the tab compares the two
  // entries before it checks length.
  submitPassword({}, "short", "shorter");
  EXPECT_EQ(result("passwordResult"), "兩次輸入的密碼不一致");
  EXPECT_EQ(child<ResultLabel>("passwordResult").kind(), ResultLabel::Kind::error);
  EXPECT_FALSE(kioskConfig.hasAdminPassword());

  submitPassword({}, "short", "short");
  // "short" has five characters, under the eight-character minimum.
  EXPECT_EQ(result("passwordResult"), "保存失敗: 管理員密碼需至少 8 個字元");
  EXPECT_FALSE(kioskConfig.hasAdminPassword());
}

TEST_F(SecurityTabTest, AFirstPasswordIsSavedThenChangedOnlyWithTheCurrentOne) {
  // With no password stored, the current-password field is hidden and the button saves rather than
  // changes.
  EXPECT_FALSE(child<QLineEdit>("oldPassword").isVisibleTo(&tab));
  EXPECT_EQ(child<QPushButton>("savePassword").text(), "保存密碼");
  EXPECT_EQ(child<QLabel>("passwordBadge").text(), "未設定密碼");

  submitPassword({}, "classroom-1", "classroom-1");
  EXPECT_EQ(result("passwordResult"), "✓ 密碼已保存（雜湊儲存，僅用於本地緊急解鎖）");
  EXPECT_TRUE(kioskConfig.verify("classroom-1"));
  EXPECT_TRUE(child<QLineEdit>("newPassword").text().isEmpty());
  EXPECT_TRUE(child<QLineEdit>("oldPassword").isVisibleTo(&tab));
  EXPECT_EQ(child<QPushButton>("savePassword").text(), "變更密碼");
  EXPECT_EQ(child<QLabel>("passwordBadge").text(), "已設定密碼 (加鹽雜湊)");

  // A wrong current password empties only that field.
  submitPassword("not-it", "classroom-2", "classroom-2");
  EXPECT_EQ(result("passwordResult"), "目前密碼不正確，無法變更");
  EXPECT_TRUE(child<QLineEdit>("oldPassword").text().isEmpty());
  EXPECT_EQ(child<QLineEdit>("newPassword").text(), "classroom-2");
  EXPECT_EQ(child<QLineEdit>("confirmPassword").text(), "classroom-2");
  EXPECT_TRUE(kioskConfig.verify("classroom-1"));

  submitPassword("classroom-1", "classroom-2", "classroom-2");
  EXPECT_EQ(result("passwordResult"), "✓ 密碼已變更（雜湊儲存，僅用於本地緊急解鎖）");
  EXPECT_TRUE(kioskConfig.verify("classroom-2"));
  for (const char* field : {"oldPassword", "newPassword", "confirmPassword"}) {
    EXPECT_TRUE(child<QLineEdit>(field).text().isEmpty()) << field;
  }
}

TEST_F(SecurityTabTest, ThePINIsAppliedTrimmedAndABlankOneClearsItWithEncryption) {
  auto& tls = child<QCheckBox>("tlsSwitch");
  EXPECT_FALSE(tls.isEnabled());  // no PIN yet

  // Leading and trailing spaces and the newline must be trimmed before the PIN is stored.
  type("pinField", "  4821-lab \n");
  child<QPushButton>("applyPIN").click();
  EXPECT_EQ(ClassroomAuth::classroomPIN(), "4821-lab");
  EXPECT_EQ(result("networkSecurityStatus"), "✓ 已套用教室 PIN（重啟 App 或重新連線生效）");
  ASSERT_TRUE(tls.isEnabled());
  EXPECT_EQ(tls.isChecked(), ClassroomAuth::isTLSEnabled());
  // The switch may start on or off, so if it is on it is turned off first, letting both messages
  // be checked.
  if (tls.isChecked()) {
    tls.click();
    EXPECT_FALSE(ClassroomAuth::isTLSEnabled());
    EXPECT_EQ(result("networkSecurityStatus"), "✓ 已關閉 TLS 加密");
  }
  tls.click();
  EXPECT_TRUE(ClassroomAuth::isTLSEnabled());
  EXPECT_EQ(result("networkSecurityStatus"), "✓ 已啟用 TLS-PSK 端到端加密");

  // A PIN of only spaces is applied as no PIN, which also turns encryption off and disables the
  // switch.
  type("pinField", "   ");
  child<QPushButton>("applyPIN").click();
  EXPECT_EQ(ClassroomAuth::classroomPIN(), std::nullopt);
  EXPECT_FALSE(ClassroomAuth::isTLSEnabled());
  EXPECT_FALSE(tls.isChecked());
  EXPECT_FALSE(tls.isEnabled());
  EXPECT_EQ(result("networkSecurityStatus"), "✓ 已清除教室 PIN");
}

TEST_F(SecurityTabTest, TheTabShowsHowLongAnOnlineSearchOfThePINWouldTakeAndAdvisesEight) {
  const auto estimate = [&] { return child<QLabel>("pinSearchEstimate").text().toStdString(); };
  EXPECT_NE(estimate().find("尚未設定教室 PIN"), std::string::npos) << estimate();
  type("pinField", "2468");
  child<QPushButton>("applyPIN").click();
  // 10,000 PINs, half of them on average, at the throttle's 10 failures a second.
  EXPECT_NE(estimate().find("約 8 分鐘"), std::string::npos) << estimate();
  EXPECT_NE(estimate().find("建議使用 8 個字元以上的 PIN"), std::string::npos) << estimate();
  type("pinField", "classroom-4821");
  child<QPushButton>("applyPIN").click();
  // A longer PIN gives the largest estimate the tab names.
  EXPECT_NE(estimate().find("超過一百萬年"), std::string::npos) << estimate();
  child<QPushButton>("clearPIN").click();
  EXPECT_NE(estimate().find("尚未設定教室 PIN"), std::string::npos) << estimate();
}

TEST_F(SecurityTabTest, ClearEmptiesTheFieldAndTurnsPINAndEncryptionOff) {
  type("pinField", "4821-lab");
  child<QPushButton>("applyPIN").click();
  // Encryption is turned on directly, so clearing must be the step that turns it off.
  ClassroomAuth::setTLSEnabled(true);
  child<QPushButton>("clearPIN").click();
  EXPECT_TRUE(child<QLineEdit>("pinField").text().isEmpty());
  EXPECT_EQ(ClassroomAuth::classroomPIN(), std::nullopt);
  EXPECT_FALSE(ClassroomAuth::isTLSEnabled());
  EXPECT_EQ(result("networkSecurityStatus"), "✓ 已關閉教室 PIN 與 TLS");
}

struct GroupCase {
  const char* typed;
  bool accepted;
};

TEST_F(SecurityTabTest, MulticastGroupsAreAcceptedOnlyInTheMulticastRangeAndStoredAsTyped) {
  const GroupCase cases[] = {
      {"239.255.42.99", true}, {"224.0.0.1", true},  {"239.1", true},
      {"192.168.1.1", false},  {"240.0.0.1", false}, {"not an address", false},
      {"", false},             {"255.255.255.255", false},
  };
  for (const auto& [typed, accepted] : cases) {
    // Cleared for each case so a refused one reads as unstored rather than as the previous case's
    // group.
    preferences->remove(PreferenceKeys::multicastGroup);
    type("groupField", typed);
    child<QPushButton>("applyGroup").click();
    const auto stored = preferences->readText(PreferenceKeys::multicastGroup);
    if (accepted) {
      EXPECT_EQ(stored, typed);
      // The receiver joins the group the window names, short forms included.
      const std::string joined = MulticastTransport::group(preferences.get());
      // The joined address is added to the message only when it differs from what was typed, as
      // for 239.1.
      const QString meaning =
          joined == typed ? QString() : QString::fromStdString("（即 " + joined + "）");
      EXPECT_EQ(result("multicastStatus"), QString("✓ 已設定組播群組：") + typed + meaning);
      if (std::string(typed) == "239.1") EXPECT_EQ(joined, "239.0.0.1");
    } else {
      EXPECT_EQ(stored, std::nullopt) << typed;
      EXPECT_EQ(result("multicastStatus"), "⚠️ 請輸入有效 IPv4 組播位址（224.x.x.x – 239.x.x.x）")
          << typed;
      EXPECT_EQ(child<ResultLabel>("multicastStatus").kind(), ResultLabel::Kind::warning);
    }
  }
}

TEST_F(SecurityTabTest, DefaultRemovesTheGroupAndShowsTheOneInForce) {
  type("groupField", "239.7.7.7");
  child<QPushButton>("applyGroup").click();
  child<QPushButton>("defaultGroup").click();
  EXPECT_EQ(preferences->readText(PreferenceKeys::multicastGroup), std::nullopt);
  // After default, the field shows the group in force instead of being left empty.
  EXPECT_EQ(child<QLineEdit>("groupField").text(), "239.255.42.99");
  EXPECT_EQ(result("multicastStatus"), "✓ 已恢復預設 239.255.42.99");
}

}  // namespace
