// Who may change a setting that weakens the teacher's control: anyone while no administrator
// password is stored, else only a request that carries it, and nobody while wrong passwords have
// paused the checks.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/PreferenceKeys.h"
#include "guard/AdminPasswordCheck.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/PasswordHasher.h"
#include "guard/ProtectedSettingGate.h"
#include "guard/ScriptedAlerts.h"
#include "guard/SettingsChangePolicy.h"
#include "runtime/ManualScheduler.h"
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
  ManualScheduler scheduler;
  test::MemoryPreferenceStore store;
  KioskConfig config{store};
  AdminPasswordCheck passwordCheck{config, scheduler.clock()};
  SettingsChangePolicy policy{passwordCheck};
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
      {"no password stored, none given", false, std::nullopt, Outcome::open, ""},
      {"no password stored, any given", false, "whatever", Outcome::open, ""},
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
    for (ProtectedSetting setting : allProtectedSettings) {
      // A check of its own for each setting: the pause after wrong passwords is tested below.
      AdminPasswordCheck rowCheck{rowConfig, scheduler.clock()};
      SettingsChangePolicy rowPolicy{rowCheck};
      EXPECT_EQ(rowPolicy.needsPassword(), row.stored) << row.why;
      const std::string name(protectedSettingName(setting));
      SCOPED_TRACE(std::string(row.why) + " / " + name);
      bool changed = false;
      const SettingChangeVerdict verdict =
          rowPolicy.apply(setting, row.given, [&] { changed = true; });
      EXPECT_EQ(verdict.outcome, row.expected);
      EXPECT_EQ(changed, verdict.allowed());
      EXPECT_EQ(verdict.allowed(), row.expected == Outcome::allowed || row.expected == Outcome::open);
      if (verdict.allowed()) {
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

TEST_F(SettingsChangePolicyTest, WrongPasswordsPauseEveryCheckEvenOfTheRightOne) {
  storePassword();
  const auto relay = [&](const std::string& given) {
    return policy.check(ProtectedSetting::relayMode, given);
  };
  for (int attempt = 0; attempt < KioskModeController::freeUnlockAttempts; ++attempt) {
    EXPECT_EQ(relay("classroom-2").outcome, Outcome::passwordWrong);
  }
  // The pause is the password's, not one setting's: another setting and a quit prompt wait too.
  const SettingChangeVerdict paused = policy.check(ProtectedSetting::tls, password);
  EXPECT_EQ(paused.outcome, Outcome::paused);
  EXPECT_EQ(paused.refusal, "⚠️ 管理員密碼錯誤次數過多，請稍後再試，TLS 加密未變更");
  EXPECT_EQ(passwordCheck.check(password), AdminPasswordCheck::Result::paused);

  scheduler.advance(KioskModeController::firstUnlockPause);
  EXPECT_EQ(relay(password).outcome, Outcome::allowed);
  // A right password starts the count again: the next wrong one is not paused after.
  EXPECT_EQ(relay("classroom-2").outcome, Outcome::passwordWrong);
  EXPECT_EQ(relay(password).outcome, Outcome::allowed);
  // A wrong password after a pause doubles the next one, on the unlock panel's schedule.
  for (int attempt = 0; attempt < KioskModeController::freeUnlockAttempts; ++attempt) {
    relay("classroom-2");
  }
  scheduler.advance(KioskModeController::firstUnlockPause);
  EXPECT_EQ(relay("classroom-2").outcome, Outcome::passwordWrong);
  scheduler.advance(KioskModeController::firstUnlockPause);
  EXPECT_EQ(relay(password).outcome, Outcome::paused);
  scheduler.advance(KioskModeController::firstUnlockPause);
  EXPECT_EQ(relay(password).outcome, Outcome::allowed);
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
