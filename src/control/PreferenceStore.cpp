/*
 * readText, readFlag, writeText and writeFlag all go through the virtual readValue and write, so a
 * subclass only stores and returns PreferenceValues.
 */
#include "control/PreferenceStore.h"

namespace orvessa {

std::optional<std::string> PreferenceStore::readText(std::string_view key) const {
  auto value = readValue(key);
  return value ? value->asText() : std::nullopt;
}

bool PreferenceStore::readFlag(std::string_view key) const {
  auto value = readValue(key);
  // A missing key, or a key holding text such as "true", both read as false.
  return value && value->asFlag().value_or(false);
}

void PreferenceStore::writeText(std::string_view key, std::string text) {
  write(key, PreferenceValue::text(std::move(text)));
}

void PreferenceStore::writeFlag(std::string_view key, bool flag) {
  write(key, PreferenceValue::flag(flag));
}

}  // namespace orvessa
