#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "control/PreferenceStore.h"
#include "guard/KioskError.h"

namespace orvessa {

// The local administrator password and the persisted lock flag, kept in the preference store.
// The password is stored only as a PBKDF2 hash string; a salted SHA-256 digest left by an
// earlier version is still accepted and rewritten in the current form at its first successful
// check. Main thread; every call reads or writes the store synchronously.
class KioskConfig {
 public:
  // Counted in user-perceived characters, so a letter with a combining accent counts once.
  static constexpr std::size_t minimumPasswordLength = 8;

  explicit KioskConfig(PreferenceStore& store);

  // True when a password is stored, and also once one has been seen in this process and its
  // record has since vanished from the store: a deleted or retyped entry in a file the person
  // at the computer can edit must not turn the computer back into one without a password.
  bool hasAdminPassword() const;
  // A password was seen in this process and its stored hash is gone (or no longer text): no
  // local check can succeed until the teacher sets a new password.
  bool isPasswordRecordLost() const;

  // The main window's change: a password already stored must be confirmed with `oldPassword`.
  // Throws KioskError; the stored password is unchanged when it does.
  void setAdminPassword(std::string_view newPassword,
                        const std::optional<std::string>& oldPassword);
  // The teacher's command replaces any stored password without a check. Throws KioskError.
  void setAdminPasswordFromTeacher(std::string_view newPassword);

  bool verify(std::string_view password);

  // True while a kiosk lock is in force; it outlives the process so a lock survives a crash.
  bool isLockPersisted() const;
  void setLockPersisted(bool persisted);

  static bool meetsMinimumLength(std::string_view password);

 private:
  // False when no hash could be made; nothing is written then.
  bool store(std::string_view password);
  void storeOrThrow(std::string_view password);

  PreferenceStore& store_;
  mutable bool passwordSeen_ = false;
};

}  // namespace orvessa
