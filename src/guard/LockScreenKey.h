#pragma once

#include <string>

namespace orvessa {

// One key typed into the lock screen's unlock panel when the keyboard's keys do not reach the
// window (the input guard holds them, and the service forwards them): the characters it types,
// or what it does to the panel.
struct LockScreenKey {
  enum class Edit { none, enter, backspace, escape };

  // UTF-8; empty for an edit.
  std::string text;
  Edit edit = Edit::none;

  bool operator==(const LockScreenKey&) const = default;
};

}  // namespace orvessa
