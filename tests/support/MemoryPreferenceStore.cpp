/*
 * Keeps preferences in a map guarded by one mutex, so threads see each other's changes; the
 * transparent comparator lets lookups take a string_view without building a string.
 */
#include "support/MemoryPreferenceStore.h"

namespace orvessa::test {

std::optional<PreferenceValue> MemoryPreferenceStore::readValue(std::string_view key) const {
  std::lock_guard guard(lock_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void MemoryPreferenceStore::write(std::string_view key, PreferenceValue value) {
  std::lock_guard guard(lock_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

void MemoryPreferenceStore::remove(std::string_view key) {
  std::lock_guard guard(lock_);
  // Removing an absent key does nothing.
  if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
}

}  // namespace orvessa::test
