/*
 * Compiles de_DE.UTF-8 into a per-process temporary folder, points LOCPATH there and switches both
 * the C and C++ locales, recording in whyNot_ the first step that failed; the destructor restores
 * the earlier C locale and removes the folder.
 */
#include "support/CommaDecimalLocale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <unistd.h>

namespace orvessa::test {

CommaDecimalLocale::CommaDecimalLocale() {
  namespace fs = std::filesystem;
  folder_ = (fs::temp_directory_path() / ("orvessa-locale-" + std::to_string(::getpid()))).string();
  fs::create_directories(folder_);
  const std::string command = "localedef -i de_DE -f UTF-8 '" + folder_ + "/de_DE.UTF-8' 2>/dev/null";
  // A nonzero status still counts as success when the compiled locale exists.
  if (std::system(command.c_str()) != 0 && !fs::exists(folder_ + "/de_DE.UTF-8")) {
    whyNot_ = "localedef could not compile de_DE.UTF-8";
    return;
  }
  // Saved only once the switch is attempted, so an empty savedLocale_ tells the destructor there
  // is nothing to restore.
  savedLocale_ = std::setlocale(LC_ALL, nullptr);
  ::setenv("LOCPATH", folder_.c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    whyNot_ = "setlocale refused de_DE.UTF-8";
    return;
  }
  std::locale::global(std::locale("de_DE.UTF-8"));
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  // Example: the C locale writes 0.5 as "0.5", the German one as "0,5".
  active_ = std::string(probe) == "0,5";
  if (!active_) whyNot_ = std::string("printf still writes ") + probe;
}

CommaDecimalLocale::~CommaDecimalLocale() {
  if (!savedLocale_.empty()) std::setlocale(LC_ALL, savedLocale_.c_str());
  std::locale::global(std::locale::classic());
  ::unsetenv("LOCPATH");
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace orvessa::test
