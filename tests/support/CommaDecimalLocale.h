#pragma once

#include <string>

namespace orvessa::test {

// Switches the process to a German locale, whose decimal separator is a comma, for as long as it
// lives: the locale is compiled into a temporary folder with localedef, so the machine needs
// only the locale sources. `isActive()` says whether the switch worked (it proves it by
// formatting with printf).
class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool isActive() const { return active_; }
  const std::string& whyNot() const { return whyNot_; }

 private:
  std::string folder_;
  std::string savedLocale_;
  bool active_ = false;
  std::string whyNot_;
};

}  // namespace orvessa::test
