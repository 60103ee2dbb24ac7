/*
 * Keeps the administrator password and the lock flag in the preference store. The setters check
 * length, then go through store(), which hashes the password and writes it. verify reads the hash
 * back and rewrites a legacy digest in the current form. A process-wide passwordSeen_ flag, set at
 * construction and on each write, makes a record that vanishes later count as lost rather than as
 * no password.
 */
#include "guard/KioskConfig.h"

#include "control/PreferenceKeys.h"
#include "guard/GraphemeClusters.h"
#include "guard/HexText.h"
#include "guard/PasswordHasher.h"

namespace orvessa {

// Reads the store once at construction, so a password present at start is remembered even if its
// entry is deleted later.
KioskConfig::KioskConfig(PreferenceStore& store) : store_(store) { hasAdminPassword(); }

bool KioskConfig::hasAdminPassword() const {
  // Any value under the key counts: a hash replaced by a number is a damaged password, not none.
  if (store_.readValue(PreferenceKeys::adminPasswordHash)) passwordSeen_ = true;
  return passwordSeen_;
}

bool KioskConfig::isPasswordRecordLost() const {
  return hasAdminPassword() && !store_.readText(PreferenceKeys::adminPasswordHash);
}

void KioskConfig::setAdminPassword(std::string_view newPassword,
                                   const std::optional<std::string>& oldPassword) {
  if (!meetsMinimumLength(newPassword)) throw KioskError(KioskError::Case::weakPassword);
  // Checked before the old password, so the caller gets the lost-record case rather than a
  // mismatch; only the teacher path below gets past it.
  if (isPasswordRecordLost()) throw KioskError(KioskError::Case::passwordRecordLost);
  // When no password was ever seen, no old one is asked for; verify may rewrite a legacy entry
  // just before storeOrThrow replaces it.
  if (!hasAdminPassword() || (oldPassword && verify(*oldPassword))) {
    storeOrThrow(newPassword);
    return;
  }
  throw KioskError(KioskError::Case::oldPasswordMismatch);
}

void KioskConfig::setAdminPasswordFromTeacher(std::string_view newPassword) {
  if (!meetsMinimumLength(newPassword)) throw KioskError(KioskError::Case::weakPassword);
  storeOrThrow(newPassword);
}

bool KioskConfig::verify(std::string_view password) {
  const auto stored = store_.readText(PreferenceKeys::adminPasswordHash);
  if (!stored) return false;
  if (PasswordHasher::isModernHash(*stored)) return PasswordHasher::verify(password, *stored);

  const auto saltText = store_.readText(PreferenceKeys::adminPasswordSalt);
  if (!saltText) return false;
  if (!PasswordHasher::verifyLegacySHA256(password, HexText::decode(*saltText), *stored)) {
    return false;
  }
  // The password is right; if the upgrade cannot be written now, the legacy entry stays and the
  // next successful check tries again.
  store(password);
  return true;
}

bool KioskConfig::isLockPersisted() const {
  return store_.readFlag(PreferenceKeys::lockPersisted);
}

void KioskConfig::setLockPersisted(bool persisted) {
  store_.writeFlag(PreferenceKeys::lockPersisted, persisted);
}

bool KioskConfig::meetsMinimumLength(std::string_view password) {
  return GraphemeClusters::count(password) >= minimumPasswordLength;
}

bool KioskConfig::store(std::string_view password) {
  const auto hash = PasswordHasher::makeHash(password);
  if (!hash) return false;
  store_.writeText(PreferenceKeys::adminPasswordHash, *hash);
  // The salt is read only for a legacy digest, so it is dropped once a current hash is written.
  store_.remove(PreferenceKeys::adminPasswordSalt);
  passwordSeen_ = true;
  return true;
}

void KioskConfig::storeOrThrow(std::string_view password) {
  if (!store(password)) throw KioskError(KioskError::Case::passwordNotStored);
}

}  // namespace orvessa
