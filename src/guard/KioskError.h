#pragma once

#include <exception>

namespace orvessa {

// Why a new administrator password was not stored; the description is what callers show.
class KioskError : public std::exception {
 public:
  enum class Case {
    weakPassword,
    oldPasswordMismatch,
    // The system's random source or key derivation failed: nothing was stored, and the
    // previous password (if any) still holds.
    passwordNotStored,
    // A password was stored while this process ran and its record has vanished since: only the
    // teacher can set a new one.
    passwordRecordLost,
  };

  explicit KioskError(Case which) : case_(which) {}

  Case which() const { return case_; }
  const char* description() const { return descriptionOf(case_); }
  const char* what() const noexcept override { return descriptionOf(case_); }

  static const char* descriptionOf(Case which);

 private:
  Case case_;
};

}  // namespace orvessa
