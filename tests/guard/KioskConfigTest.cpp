/*
 * Checks KioskConfig, which keeps the admin password and a persisted lock flag in a preference
 * store. A password needs at least eight user-perceived characters and is stored as a
 * PBKDF2-SHA256 record with 210000 iterations. setAdminPassword needs the current password once
 * one exists, while setAdminPasswordFromTeacher replaces it without one. A legacy digest with a
 * separate salt verifies once and is then rewritten in the new form. A record deleted or replaced
 * while running still counts as a password that only the teacher path can replace.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/PreferenceKeys.h"
#include "guard/KioskConfig.h"
#include "support/MemoryPreferenceStore.h"

namespace {

using orvessa::KioskConfig;
using orvessa::KioskError;
namespace Keys = orvessa::PreferenceKeys;

// Runs `change` and answers the error it threw, if any.
template <typename Change>
std::optional<KioskError::Case> errorOf(Change change) {
  // Any other exception leaves errorOf and fails the test.
  try {
    change();
  } catch (const KioskError& error) {
    return error.which();
  }
  return std::nullopt;
}

// Each test gets an empty in-memory store and a KioskConfig that reads it.
struct KioskConfigTest : ::testing::Test {
  orvessa::test::MemoryPreferenceStore store;
  KioskConfig config{store};
};

// The minimum counts grapheme clusters, not bytes or code points. Seven decomposed é are fourteen
// code points but seven characters, and seven flags are fifty-six bytes but seven characters.
TEST(KioskConfigMinimumTest, CountsUserPerceivedCharacters) {
  struct Case {
    const char* why;
    std::string password;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"seven letters", "1234567", false},
      {"eight letters", "12345678", true},
      {"seven letters with combining accents (14 code points)",
       "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", false},
      {"eight Chinese characters", "密碼密碼密碼密碼", true},
      {"seven flags (56 bytes)", "\U0001F1F9\U0001F1FC\U0001F1F9\U0001F1FC\U0001F1F9"
                                     "\U0001F1FC\U0001F1F9\U0001F1FC\U0001F1F9\U0001F1FC"
                                     "\U0001F1F9\U0001F1FC\U0001F1F9\U0001F1FC",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KioskConfig::meetsMinimumLength(c.password), c.accepted) << c.why;
  }
}

TEST_F(KioskConfigTest, ShortPasswordIsRefusedFirstAndChangesNothing) {
  // The teacher path also enforces the minimum.
  config.setAdminPasswordFromTeacher("original-password");
  const auto before = store.readText(Keys::adminPasswordHash);

  // The length check comes before the old-password check, so even the correct old password gives
  // weakPassword.
  EXPECT_EQ(errorOf([&] { config.setAdminPassword("1234567", std::string("original-password")); }),
            KioskError::Case::weakPassword);
  EXPECT_EQ(errorOf([&] { config.setAdminPasswordFromTeacher("1234567"); }),
            KioskError::Case::weakPassword);
  // Neither refused call changed the stored record.
  EXPECT_EQ(store.readText(Keys::adminPasswordHash), before);
  EXPECT_STREQ(KioskError(KioskError::Case::weakPassword).what(), "管理員密碼需至少 8 個字元");
}

TEST_F(KioskConfigTest, FirstPasswordNeedsNoOldOne) {
  EXPECT_FALSE(config.hasAdminPassword());
  EXPECT_FALSE(config.verify("anything at all"));
  // With no password stored, the old-password argument is ignored, even when it is wrong.
  config.setAdminPassword("first-password", std::string("a wrong old password"));
  EXPECT_TRUE(config.hasAdminPassword());
  // The stored record starts with the scheme name and the iteration count.
  EXPECT_TRUE(store.readText(Keys::adminPasswordHash)->starts_with("pbkdf2-sha256$210000$"));
  EXPECT_TRUE(config.verify("first-password"));
}

TEST_F(KioskConfigTest, ChangingAStoredPasswordNeedsTheOldOne) {
  config.setAdminPassword("first-password", std::nullopt);
  const auto before = store.readText(Keys::adminPasswordHash);

  // Once a password exists, an absent old password is treated as a mismatch, just like a wrong
  // one.
  EXPECT_EQ(errorOf([&] { config.setAdminPassword("second-password", std::nullopt); }),
            KioskError::Case::oldPasswordMismatch);
  EXPECT_EQ(errorOf([&] { config.setAdminPassword("second-password", std::string("wrong")); }),
            KioskError::Case::oldPasswordMismatch);
  EXPECT_EQ(store.readText(Keys::adminPasswordHash), before);
  EXPECT_STREQ(KioskError(KioskError::Case::oldPasswordMismatch).what(),
               "目前密碼不正確，無法變更");

  config.setAdminPassword("second-password", std::string("first-password"));
  EXPECT_TRUE(config.verify("second-password"));
  EXPECT_FALSE(config.verify("first-password"));
}

TEST_F(KioskConfigTest, TeacherReplacesThePasswordWithoutTheOldOne) {
  config.setAdminPassword("first-password", std::nullopt);
  config.setAdminPasswordFromTeacher("teacher-password");
  EXPECT_FALSE(config.verify("first-password"));
  EXPECT_TRUE(config.verify("teacher-password"));
}

TEST_F(KioskConfigTest, LegacyDigestVerifiesOnceAndIsRewritten) {
  // A legacy record: a hex digest under the hash key and a hex salt under a key of its own.
  store.writeText(Keys::adminPasswordHash,
                  "4ac7628e73d357ef4e766280d83143f038aca73ee89a1c8a6bf9b0acd607e0fa");
  store.writeText(Keys::adminPasswordSalt, "009e604a6e419cd6a010ed980eea3d8a");

  EXPECT_FALSE(config.verify("correct horsf"));
  EXPECT_TRUE(store.readText(Keys::adminPasswordSalt).has_value()) << "a wrong try rewrites nothing";

  EXPECT_TRUE(config.verify("correct horse"));
  // A successful legacy check rewrites the hash as a PBKDF2 record and removes the salt key, so
  // later checks use only the new form.
  EXPECT_FALSE(store.readValue(Keys::adminPasswordSalt).has_value());
  EXPECT_TRUE(store.readText(Keys::adminPasswordHash)->starts_with("pbkdf2-sha256$210000$"));
  EXPECT_TRUE(config.verify("correct horse"));
  EXPECT_FALSE(config.verify("correct horsf"));
}

TEST_F(KioskConfigTest, LegacyDigestWithoutItsSaltNeverVerifies) {
  store.writeText(Keys::adminPasswordHash,
                  "4ac7628e73d357ef4e766280d83143f038aca73ee89a1c8a6bf9b0acd607e0fa");
  // The hash alone still counts as a password being set, yet no password verifies against it.
  EXPECT_TRUE(config.hasAdminPassword());
  EXPECT_FALSE(config.verify("correct horse"));
  // Only a change without the old password can replace it.
  EXPECT_EQ(errorOf([&] { config.setAdminPassword("new-password", std::string("correct horse")); }),
            KioskError::Case::oldPasswordMismatch);
  // The teacher path needs no old password, so it can replace an unusable record.
  config.setAdminPasswordFromTeacher("new-password");
  EXPECT_TRUE(config.verify("new-password"));
}

TEST_F(KioskConfigTest, StoringAPasswordDropsALegacySalt) {
  store.writeText(Keys::adminPasswordSalt, "009e604a6e419cd6a010ed980eea3d8a");
  // Storing any password, here through the teacher path, removes a leftover legacy salt.
  config.setAdminPasswordFromTeacher("teacher-password");
  EXPECT_FALSE(store.readValue(Keys::adminPasswordSalt).has_value());
}

TEST_F(KioskConfigTest, LockFlagLivesInThePreferenceStore) {
  EXPECT_FALSE(config.isLockPersisted());
  config.setLockPersisted(true);
  // The flag is stored as a boolean preference value, and a new KioskConfig on the same store
  // reads it back.
  EXPECT_EQ(store.readValue(Keys::lockPersisted), orvessa::PreferenceValue::flag(true));
  EXPECT_TRUE(KioskConfig(store).isLockPersisted());
  config.setLockPersisted(false);
  EXPECT_FALSE(config.isLockPersisted());
}

}  // namespace

// The preference file belongs to the person at the computer in a one-process run: deleting the
// hash, or putting something else in its place, must not turn the computer back into one
// without a password.
TEST_F(KioskConfigTest, AHashDeletedWhileRunningLeavesNoWayToSetAPasswordWithoutTheOldOne) {
  // nullopt is accepted here only because no password exists yet.
  config.setAdminPassword("classroom-1", std::nullopt);
  store.remove(Keys::adminPasswordHash);

  // hasAdminPassword stays true after the key is removed from the store, and isPasswordRecordLost
  // reports the missing record.
  EXPECT_TRUE(config.hasAdminPassword());
  EXPECT_TRUE(config.isPasswordRecordLost());
  // With the record lost, a change without the old password fails with passwordRecordLost and
  // writes nothing.
  EXPECT_EQ(errorOf([&] { config.setAdminPassword("student-own", std::nullopt); }),
            KioskError::Case::passwordRecordLost);
  EXPECT_FALSE(store.readText(Keys::adminPasswordHash).has_value());
  EXPECT_FALSE(config.verify("student-own"));

  // The teacher's command still sets a new one, and the record is whole again.
  config.setAdminPasswordFromTeacher("teacher-new");
  // Storing through the teacher path clears the lost state.
  EXPECT_FALSE(config.isPasswordRecordLost());
  EXPECT_TRUE(config.verify("teacher-new"));
}

TEST_F(KioskConfigTest, AHashReplacedByAnotherKindOfValueCountsAsAPasswordThatNeverVerifies) {
  // A boolean under the hash key, read by a newly made config, counts as a password that exists
  // but never verifies, and it blocks a change without the old password.
  store.write(Keys::adminPasswordHash, orvessa::PreferenceValue::flag(false));
  KioskConfig started{store};
  EXPECT_TRUE(started.hasAdminPassword());
  EXPECT_EQ(errorOf([&] { started.setAdminPassword("student-own", std::nullopt); }),
            KioskError::Case::passwordRecordLost);
  EXPECT_FALSE(started.verify("student-own"));
}
