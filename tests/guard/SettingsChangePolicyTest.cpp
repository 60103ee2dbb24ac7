// Who may change a setting that weakens the teacher's control: anyone while no administrator
// password is stored, else only a request that carries it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/PreferenceKeys.h"
#include "guard/KioskConfig.h"
#include "guard/PasswordHasher.h"
#include "guard/ProtectedSettingGate.h"
#include "guard/ScriptedAlerts.h"
#include "guard/SettingsChangePolicy.h"
#include "support/MemoryPreferenceStore.h"

namespace {

using namespace orvessa;
using Outcome = SettingChangeVerdict::Outcome;
namespace Keys = PreferenceKeys;

constexpr const char* password = "classroom-1";

struct SettingsChangePolicyTest : ::testing::Test {
  void storePassword() {
    // A cheap hash keeps the table fast; the check reads the count from the string.
    store.writeText(Keys::adminPasswordHash, *PasswordHasher::makeHash(password, 1000));
  }
  test::MemoryPreferenceStore store;
  KioskConfig config{store};
  SettingsChangePolicy policy{config};
};

TEST_F(SettingsChangePolicyTest, EveryProtectedSettingNeedsThePasswordOnceOneIsStored) {
  struct Case {
    const char* why;
    bool stored;
    std::optional<std::string> given;
    Outcome expected;
    const char* refusalPart;
  };
  const Case cases[] = {
      {"no password stored, none given", false, std::nullopt, Outcome::allowed, ""},
      {"no password stored, any given", false, "whatever", Outcome::allowed, ""},
      {"stored, none given", true, std::nullopt, Outcome::passwordMissing, "未輸入管理員密碼，"},
      {"stored, empty given", true, "", Outcome::passwordMissing, "未輸入管理員密碼，"},
      {"stored, wrong given", true, "classroom-2", Outcome::passwordWrong, "管理員密碼不正確，"},
      {"stored, right given", true, password, Outcome::allowed, ""},
  };
  for (const Case& row : cases) {
    test::MemoryPreferenceStore fresh;
    if (row.stored) {
      fresh.writeText(Keys::adminPasswordHash, *PasswordHasher::makeHash(password, 1000));
    }
    KioskConfig rowConfig{fresh};
    SettingsChangePolicy rowPolicy{rowConfig};
    EXPECT_EQ(rowPolicy.needsPassword(), row.stored) << row.why;
    for (ProtectedSetting setting : allProtectedSettings) {
      const std::string name(protectedSettingName(setting));
      SCOPED_TRACE(std::string(row.why) + " / " + name);
      bool changed = false;
      const SettingChangeVerdict verdict =
          rowPolicy.apply(setting, row.given, [&] { changed = true; });
      EXPECT_EQ(verdict.outcome, row.expected);
      EXPECT_EQ(changed, row.expected == Outcome::allowed);
      if (row.expected == Outcome::allowed) {
        EXPECT_TRUE(verdict.refusal.empty());
      } else {
        EXPECT_NE(verdict.refusal.find(row.refusalPart), std::string::npos) << verdict.refusal;
        // The text names the setting and says it was left as it was.
        EXPECT_NE(verdict.refusal.find(name + "未變更"), std::string::npos) << verdict.refusal;
      }
    }
  }
}

TEST_F(SettingsChangePolicyTest, AVanishedPasswordRecordRefusesEvenTheOldPassword) {
  storePassword();
  ASSERT_TRUE(config.hasAdminPassword());
  store.remove(Keys::adminPasswordHash);
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional<std::string>(password)}) {
    bool changed = false;
    const auto verdict = policy.apply(ProtectedSetting::classroomPIN, given, [&] { changed = true; });
    EXPECT_EQ(verdict.outcome, Outcome::passwordRecordLost);
    EXPECT_FALSE(changed);
    EXPECT_NE(verdict.refusal.find("請由教師端重新設定管理員密碼"), std::string::npos);
  }
}

TEST_F(SettingsChangePolicyTest, TheGateAsksOnlyWhenAPasswordIsStoredAndPassesWhatWasTyped) {
  test::ScriptedAlerts alerts;
  ProtectedSettingGate gate{alerts};
  const auto open = gate.collect(ProtectedSetting::relayMode, false, false);
  EXPECT_TRUE(open.verdict.allowed());
  EXPECT_EQ(open.adminPassword, std::nullopt);
  EXPECT_TRUE(alerts.shown.empty());

  alerts.answers = {AlertResponse{1, password}, AlertResponse{0, "classroom-2"}};
  const auto cancelled = gate.collect(ProtectedSetting::relayMode, true, false);
  EXPECT_EQ(cancelled.verdict.outcome, Outcome::cancelled);
  EXPECT_EQ(cancelled.adminPassword, std::nullopt);
  // What was typed goes with the request as it is: the node that owns the settings decides.
  const auto typed = gate.collect(ProtectedSetting::relayMode, true, false);
  EXPECT_TRUE(typed.verdict.allowed());
  EXPECT_EQ(typed.adminPassword, "classroom-2");
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[0].message, "需要管理員密碼");
  ASSERT_TRUE(alerts.shown[0].secureField.has_value());
  EXPECT_NE(alerts.shown[0].informativeText.find("中繼節點模式"), std::string::npos);

  // With the record gone nothing typed could verify: no prompt, a refusal that says why.
  EXPECT_EQ(gate.collect(ProtectedSetting::tls, true, true).verdict.outcome,
            Outcome::passwordRecordLost);
  EXPECT_EQ(alerts.shown.size(), 2u);
}

}  // namespace
