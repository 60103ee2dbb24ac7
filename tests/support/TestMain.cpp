// Every test program starts here (the test suites compile this file into each program, so one
// with a main of its own fails to link). HOME, the XDG folders and the backlight folder point at
// a temporary folder first, and the message buses, unless a script gave private ones, at nothing:
// no test ever reads or writes the real user's files, sets the real backlight or reaches the
// machine's logind. Without that folder no test runs at all: the wipe test would empty the real
// ~/Documents.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "runtime/WorkerPool.h"

namespace {

// The folder, or none after saying on standard error why it could not be made.
std::optional<std::filesystem::path> makeTemporaryHome(const char* program) {
  std::error_code error;
  const auto temporary = std::filesystem::temp_directory_path(error);
  std::string pattern = (temporary / "orvessa-test-home-XXXXXX").string();
  if (!error && ::mkdtemp(pattern.data()) != nullptr) return pattern;
  if (!error) error = std::error_code(errno, std::system_category());
  const char* setting = std::getenv("TMPDIR");
  const std::string where = !temporary.empty() ? temporary.string()
                            : setting != nullptr ? "TMPDIR=" + std::string(setting)
                                                 : "the temporary folder";
  std::fprintf(stderr,
               "%s: cannot make a temporary home folder in %s (%s); no test runs without one, "
               "so that none can touch the real HOME\n",
               program, where.c_str(), error.message().c_str());
  return std::nullopt;
}

void pointAtTemporaryHome(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  std::error_code ignored;
  std::filesystem::create_directories(home / "backlight", ignored);
  ::setenv("ORVESSA_BACKLIGHT_DIR", (home / "backlight").c_str(), 1);
  const std::string noBus = "unix:path=" + (home / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto home = makeTemporaryHome(argv[0]);
  if (!home) return EXIT_FAILURE;
  pointAtTemporaryHome(*home);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // No worker may still be tearing down a link (and its TLS context) while the exit handlers
  // clean up OpenSSL, as the program itself makes sure before it ends.
  orvessa::WorkerPool::shared().shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(*home, ignored);
  return result;
}
