#pragma once

#include <optional>
#include <string>

namespace orvessa {

// One stored preference with its type, so that "absent", "false" and "holds something else"
// stay different things.
class PreferenceValue {
 public:
  enum class Kind { text, flag, other };

  static PreferenceValue text(std::string value) { return {Kind::text, std::move(value), false}; }
  static PreferenceValue flag(bool value) { return {Kind::flag, {}, value}; }
  // Any other stored value (a number, a list, ...), kept as its JSON text.
  static PreferenceValue other(std::string json) { return {Kind::other, std::move(json), false}; }

  Kind kind() const { return kind_; }
  std::optional<std::string> asText() const {
    return kind_ == Kind::text ? std::optional(text_) : std::nullopt;
  }
  std::optional<bool> asFlag() const {
    return kind_ == Kind::flag ? std::optional(flag_) : std::nullopt;
  }
  const std::string& otherJSON() const { return text_; }

  bool operator==(const PreferenceValue&) const = default;

 private:
  PreferenceValue(Kind kind, std::string text, bool flag)
      : kind_(kind), text_(std::move(text)), flag_(flag) {}

  Kind kind_;
  std::string text_;
  bool flag_;
};

}  // namespace orvessa
