// Every test program starts here: HOME and the XDG folders point at a temporary folder first, so
// no test ever reads or writes the real user's preferences or diagnostic log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orvessa-test-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) {
    const std::filesystem::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return result;
}
