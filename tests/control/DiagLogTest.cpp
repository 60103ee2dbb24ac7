/*
 * DiagLog writes each line with the process name, a millisecond timestamp and the local offset.
 * DiagLogFile puts lines at a path under XDG_STATE_HOME and keeps a cached write handle. It
 * rotates the file to a ".1" sibling, replacing any old one, once the file has reached
 * rotationSize before a write. Tests set TZ, use temporary folders, and read log lines back
 * through DiagLogCapture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/DiagLog.h"
#include "control/AppPaths.h"
#include "control/DiagLogFile.h"
#include "support/DiagLogCapture.h"
#include "support/TempDir.h"

namespace {

using orvessa::DiagLog;
using orvessa::DiagLogFile;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void writeFileOfSize(const std::filesystem::path& path, std::size_t size) {
  std::ofstream file(path, std::ios::binary);
  file << std::string(size, 'x');
}

// Setting TZ and calling tzset makes local-time conversion use that zone. The destructor unsets TZ
// so later tests fall back to the default zone.
struct TimeZone {
  explicit TimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(DiagLogTest, LineCarriesProcessNameMillisecondsAndLocalOffset) {
  // 2026-03-02T01:15:04.123Z
  const auto time = orvessa::Clock::WallTime(std::chrono::milliseconds(1'772'414'104'123));
  {
    TimeZone taipei("Asia/Taipei");
    // The same instant must print with a +08:00 offset in one zone, Z in UTC, and a half-hour
    // offset of -03:30 in another.
    EXPECT_EQ(DiagLog::formatLine("Student", time, "收到鎖定指令"),
              "[Student] [2026-03-02T09:15:04.123+08:00] 收到鎖定指令\n");
  }
  {
    TimeZone utc("UTC");
    EXPECT_EQ(DiagLog::timestamp(time), "2026-03-02T01:15:04.123Z");
  }
  {
    TimeZone newfoundland("America/St_Johns");  // -03:30 in March
    EXPECT_EQ(DiagLog::timestamp(time), "2026-03-01T21:45:04.123-03:30");
  }
}

TEST(DiagLogTest, LogWritesTheLineToTheFileInCallOrder) {
  orvessa::test::DiagLogCapture capture;
  DiagLog::log("first");
  DiagLog::log("second");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first", "second"}));
}

TEST(DiagLogTest, DefaultPathFollowsXdgStateHome) {
  // The test main points XDG_STATE_HOME at a temporary folder.
  orvessa::test::TempDir state;
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  DiagLogFile file(orvessa::AppPaths::diagLogFile());
  // The log lives in an "orvessa" folder under the state home, with the rotated file beside it
  // ending in ".1".
  EXPECT_EQ(file.logPath(), state / "orvessa" / "Orvessa-diag.log");
  EXPECT_EQ(file.rotatedLogPath(), state / "orvessa" / "Orvessa-diag.log.1");
  // The folder does not exist yet: the first line creates it rather than being lost.
  file.writeLine("line\n");
  EXPECT_EQ(readFile(file.logPath()), "line\n");
}

TEST(DiagLogFileTest, FileJustBelowTheLimitTakesOneMoreLineAndRotatesOnTheNext) {
  orvessa::test::TempDir folder;
  DiagLogFile file(folder / "Orvessa-diag.log");
  // One byte below the limit, the file is not yet due for rotation.
  writeFileOfSize(file.logPath(), DiagLogFile::rotationSize - 1);

  file.writeLine("one more\n");
  // "one more\n" is 9 bytes, so the file grows to rotationSize + 8 and passes the limit without
  // rotating.
  EXPECT_EQ(std::filesystem::file_size(file.logPath()), DiagLogFile::rotationSize - 1 + 9);
  EXPECT_FALSE(std::filesystem::exists(file.rotatedLogPath()));

  file.writeLine("next\n");
  // Now the file is at least rotationSize, so it is rotated before "next\n" is written. The
  // rotated file keeps all rotationSize + 8 bytes.
  EXPECT_EQ(readFile(file.logPath()), "next\n");
  EXPECT_EQ(std::filesystem::file_size(file.rotatedLogPath()), DiagLogFile::rotationSize + 8);
}

TEST(DiagLogFileTest, FileOfExactlyTheLimitIsRotatedBeforeTheLineAndReplacesTheOldRotation) {
  orvessa::test::TempDir folder;
  DiagLogFile file(folder / "Orvessa-diag.log");
  // A file of exactly rotationSize bytes already counts as full.
  writeFileOfSize(file.logPath(), DiagLogFile::rotationSize);
  {
    std::ofstream old(file.rotatedLogPath());
    old << "old generation\n";
  }
  file.writeLine("fresh\n");
  EXPECT_EQ(readFile(file.logPath()), "fresh\n");
  // The rotated file now holds the rotationSize bytes of x's, so the old generation was
  // overwritten, not appended to.
  EXPECT_EQ(std::filesystem::file_size(file.rotatedLogPath()), DiagLogFile::rotationSize);
}

TEST(DiagLogFileTest, CachedHandleFollowsARemovedFileByStartingANewOne) {
  orvessa::test::TempDir folder;
  DiagLogFile file(folder / "Orvessa-diag.log");
  file.writeLine("a\n");
  std::filesystem::rename(file.logPath(), folder / "moved.log");
  // A rename does not move the open handle, so "b" follows the file to its new name.
  file.writeLine("b\n");  // still goes through the cached handle, into the moved file
  // Closing the handle forces the next write to reopen logPath, which creates a new file there.
  file.closeHandle();
  file.writeLine("c\n");
  EXPECT_EQ(readFile(folder / "moved.log"), "a\nb\n");
  EXPECT_EQ(readFile(file.logPath()), "c\n");
}

TEST(DiagLogTest, LinesFromManyThreadsAreEachWhole) {
  orvessa::test::DiagLogCapture capture;
  // 8 threads × 300 lines gives 2400 lines, each with a 200-byte filler that makes interleaving
  // easy to spot.
  constexpr int threads = 8;
  constexpr int perThread = 300;
  const std::string filler(200, '.');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        DiagLog::log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& writer : writers) writer.join();

  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  std::set<std::string> distinct(lines.begin(), lines.end());
  // All lines are distinct, so none was lost or duplicated. Each starts with "thread " and ends
  // with the full filler, so no two writes were mixed.
  EXPECT_EQ(distinct.size(), lines.size());
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - filler.size()), filler) << line;
  }
}

}  // namespace
