#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/PreferenceValue.h"

namespace orvessa {

// The per-user settings that outlive the process (lock flag, device ID, password hashes, PIN...).
// Synchronous, callable from any thread; a write is seen by every later read in this process.
class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;

  // The stored text, or none when the key is absent or holds something else.
  std::optional<std::string> readText(std::string_view key) const;
  // The stored flag; false when the key is absent or holds something else.
  bool readFlag(std::string_view key) const;
  // The stored value with its type, or none when absent.
  virtual std::optional<PreferenceValue> readValue(std::string_view key) const = 0;

  void writeText(std::string_view key, std::string text);
  void writeFlag(std::string_view key, bool flag);
  virtual void write(std::string_view key, PreferenceValue value) = 0;
  virtual void remove(std::string_view key) = 0;
};

}  // namespace orvessa
