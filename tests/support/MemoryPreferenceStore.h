#pragma once

#include <map>
#include <mutex>

#include "control/PreferenceStore.h"

namespace orvessa::test {

// A preference store that lives only in memory, for tests whose subject is not the file.
class MemoryPreferenceStore final : public PreferenceStore {
 public:
  std::optional<PreferenceValue> readValue(std::string_view key) const override;
  void write(std::string_view key, PreferenceValue value) override;
  void remove(std::string_view key) override;

 private:
  mutable std::mutex lock_;
  std::map<std::string, PreferenceValue, std::less<>> values_;
};

}  // namespace orvessa::test
