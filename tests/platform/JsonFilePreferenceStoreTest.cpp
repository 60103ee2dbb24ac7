/*
 * Tests a JSON-file preference store on disk: typed text and flag values, entries of foreign
 * types, recovery from unreadable files, and several store instances and processes sharing one
 * file. Each test builds stores on a path inside a fresh temp folder, and many check results by
 * opening a second store on the same path, so every outcome must come from the file and not from
 * one instance's memory. Broken files are planted as raw bytes, and the fixed manual clock makes
 * the moved-aside names predictable. Two tests fork children, one to write concurrently and one to
 * be killed mid-write.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "control/PreferenceKeys.h"
#include "platform/linux/JsonFilePreferenceStore.h"
#include "runtime/ManualClock.h"
#include "support/DiagLogCapture.h"
#include "support/TempDir.h"

namespace {

using orvessa::JsonFilePreferenceStore;
using orvessa::PreferenceValue;

struct JsonFilePreferenceStoreTest : ::testing::Test {
  orvessa::test::TempDir folder;
  // The fixture never creates the subfolder under the temp folder, so the store's first write has
  // to create the missing parent folder itself.
  std::filesystem::path file = folder / "orvessa" / "preferences.json";
  // 2026-03-02 01:15:04 UTC, for every store of the test.
  orvessa::ManualClock clock;
};

// Puts exact bytes at a path and creates folders as needed, bypassing the store so tests can plant
// foreign or broken content.
void writeRaw(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST_F(JsonFilePreferenceStoreTest, TypedValuesSurviveAReopen) {
  {
    JsonFilePreferenceStore store(file, clock);
    store.writeText(orvessa::PreferenceKeys::classroomPIN, "1234");
    store.writeFlag(orvessa::PreferenceKeys::transportTLS, false);
    store.writeFlag(orvessa::PreferenceKeys::lockPersisted, true);
    store.writeText("gone", "soon");
    store.remove("gone");
  }
  // A second instance sees only what reached the file, so this checks persistence rather than the
  // first store's memory; the removed key must be absent too.
  JsonFilePreferenceStore reopened(file, clock);
  EXPECT_EQ(reopened.readText(orvessa::PreferenceKeys::classroomPIN), "1234");
  // Absent and false are different things for the TLS switch.
  EXPECT_EQ(reopened.readValue(orvessa::PreferenceKeys::transportTLS), PreferenceValue::flag(false));
  EXPECT_EQ(reopened.readValue(orvessa::PreferenceKeys::deviceID), std::nullopt);
  EXPECT_TRUE(reopened.readFlag(orvessa::PreferenceKeys::lockPersisted));
  // readFlag gives false for a missing key, so only readValue can tell absent from false.
  EXPECT_FALSE(reopened.readFlag("never.written"));
  EXPECT_EQ(reopened.readValue("gone"), std::nullopt);
}

TEST_F(JsonFilePreferenceStoreTest, AKeyHoldingAnotherTypeReadsAsNone) {
  // The pin is a JSON number and the lock flag is a string, so neither matches the type its typed
  // reader expects.
  writeRaw(file, R"({"orvessa.classroom.pin": 1234, "kiosk.lockPersisted": "yes", "list": [1,2]})");
  JsonFilePreferenceStore store(file, clock);
  EXPECT_EQ(store.readText(orvessa::PreferenceKeys::classroomPIN), std::nullopt);
  EXPECT_FALSE(store.readFlag(orvessa::PreferenceKeys::lockPersisted));
  // Entries that are neither text nor flag come back as other, holding the value re-serialized as
  // compact JSON: [1,2] becomes "[1,2]" and the number 1234 becomes "1234".
  EXPECT_EQ(store.readValue("list"), PreferenceValue::other("[1,2]"));
  // Values of other types written by someone else are kept when this process writes.
  store.writeText("new", "value");
  // A fresh store still finds both foreign entries after an unrelated write, so a write must merge
  // into the file's existing content rather than save only the values it understands.
  JsonFilePreferenceStore reopened(file, clock);
  EXPECT_EQ(reopened.readValue("list"), PreferenceValue::other("[1,2]"));
  EXPECT_EQ(reopened.readValue(orvessa::PreferenceKeys::classroomPIN),
            PreferenceValue::other("1234"));
}

TEST_F(JsonFilePreferenceStoreTest, CorruptFileIsMovedAsideWithOneLogLineAndTheStoreStartsEmpty) {
  orvessa::test::DiagLogCapture log;
  // The JSON stops mid-key, so parsing fails and even the complete deviceID entry must not be
  // used.
  writeRaw(file, R"({"student.deviceID": "abc", "kiosk.lockPers)");
  JsonFilePreferenceStore store(file, clock);
  EXPECT_EQ(store.readValue(orvessa::PreferenceKeys::deviceID), std::nullopt);
  // This write after recovery must neither move another file aside nor log again; the checks below
  // count exactly one of each.
  store.writeText(orvessa::PreferenceKeys::deviceID, "fresh");

  int asideFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    // rfind starting at position 0 acts as a prefix test on the file name.
    if (entry.path().filename().string().rfind("preferences.json.corrupt-", 0) == 0) ++asideFiles;
  }
  EXPECT_EQ(asideFiles, 1);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("moved aside"), std::string::npos);
  // A new store reads the value, so the main path works normally again after the move.
  EXPECT_EQ(JsonFilePreferenceStore(file, clock).readText(orvessa::PreferenceKeys::deviceID),
            "fresh");
}

std::string readRaw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(JsonFilePreferenceStoreTest, CorruptionsInTheSameSecondKeepEveryMovedAsideCopy) {
  orvessa::test::DiagLogCapture log;
  const std::string stamp = "preferences.json.corrupt-20260302T011504Z";
  // Each pass plants new junk and opens a store, which moves it aside. The fixed clock gives all
  // three the same stamp, so the second and third copies get -2 and -3 suffixes and do not
  // overwrite the first.
  for (const char* junk : {"first junk", "second junk", "third junk"}) {
    writeRaw(file, junk);
    JsonFilePreferenceStore store(file, clock);
  }
  const auto folderOf = file.parent_path();
  EXPECT_EQ(readRaw(folderOf / stamp), "first junk");
  EXPECT_EQ(readRaw(folderOf / (stamp + "-2")), "second junk");
  EXPECT_EQ(readRaw(folderOf / (stamp + "-3")), "third junk");
  const std::string prefix =
      "Preferences file " + file.string() + " was unreadable; moved aside to ";
  const std::string suffix = " and starting with empty preferences";
  // Each log line names the exact aside path chosen, in the same order.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{prefix + stamp + suffix,
                                                      prefix + stamp + "-2" + suffix,
                                                      prefix + stamp + "-3" + suffix}));
}

TEST_F(JsonFilePreferenceStoreTest, AFileThatCannotBeMovedAsideIsLoggedAsSuchAndLeftInPlace) {
  orvessa::test::DiagLogCapture log;
  // Long enough that no ".corrupt-<time>" name fits in a directory entry; this fails even for
  // root, unlike a folder without write permission.
  const auto longFile = folder / std::string(240, 'p');
  // The name is 240 characters, and the ".corrupt-" suffix with its stamp adds 25, giving 265.
  // That is past the 255-byte name limit usual on Linux, so the rename fails with ENAMETOOLONG,
  // whose message text shows in the log line.
  writeRaw(longFile, "junk");
  JsonFilePreferenceStore store(longFile, clock);
  EXPECT_EQ(store.readValue(orvessa::PreferenceKeys::deviceID), std::nullopt);
  // The unreadable file stays byte for byte; the log line says the next saved change replaces it.
  EXPECT_EQ(readRaw(longFile), "junk");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Preferences file " + longFile.string() +
                                     " was unreadable and could not be moved aside (File name "
                                     "too long); starting with empty preferences, and the next "
                                     "saved change replaces it"});
}

TEST_F(JsonFilePreferenceStoreTest, TwoProcessesWritingAtOnceKeepEachOthersKeys) {
  constexpr int keysPerProcess = 40;
  // Each child makes 40 separate writes. Every write has to reread and merge the file, or the two
  // processes would drop each other's keys.
  auto writer = [&](const char* prefix) {
    JsonFilePreferenceStore store(file, clock);
    for (int i = 0; i < keysPerProcess; ++i) {
      store.writeText(std::string(prefix) + std::to_string(i), "v" + std::to_string(i));
    }
  };
  std::vector<pid_t> children;
  for (const char* prefix : {"first.", "second."}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // _exit ends the child without unwinding, so the child runs neither the copied fixture's
      // destructors nor the test framework's exit handling.
      writer(prefix);
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both children must have ended normally with status 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  JsonFilePreferenceStore store(file, clock);
  for (const char* prefix : {"first.", "second."}) {
    for (int i = 0; i < keysPerProcess; ++i) {
      EXPECT_EQ(store.readText(std::string(prefix) + std::to_string(i)), "v" + std::to_string(i));
    }
  }
}

TEST_F(JsonFilePreferenceStoreTest, ReadsSeeWhatAnotherProcessWroteSinceTheLastRead) {
  JsonFilePreferenceStore mine(file, clock);
  EXPECT_EQ(mine.readText("shared"), std::nullopt);
  JsonFilePreferenceStore(file, clock).writeText("shared", "from elsewhere");
  // mine read the file once before the other store wrote, so this second read must go back to the
  // file instead of answering from what it saw first.
  EXPECT_EQ(mine.readText("shared"), "from elsewhere");
}

TEST_F(JsonFilePreferenceStoreTest, WriterKilledMidWriteLeavesTheOldOrTheNewFileNeverABrokenOne) {
  {
    JsonFilePreferenceStore seed(file, clock);
    seed.writeText("stable", "kept");
  }
  // The fixed seed 7 makes the kill delays the same on every run. Each delay is 2000 plus 0 to
  // 19999 microseconds, so between 2 and about 22 ms.
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      JsonFilePreferenceStore store(file, clock);
      const std::string big(4096, 'z');
      // The child writes values of about 4 KB forever and never returns; only SIGKILL stops it, at
      // an arbitrary point inside a write.
      for (int i = 0;; ++i) store.writeText("counter", std::to_string(i) + big);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    std::ifstream in(file);
    // With allow_exceptions false, parse returns a discarded value instead of throwing, so a torn
    // file fails the assertion below, which reports the round.
    const auto parsed = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round;
    // The seeded key has to survive every kill, which requires each write to replace the whole
    // file rather than leave a truncated one.
    ASSERT_EQ(parsed.value("stable", ""), "kept");
  }
}

}  // namespace
