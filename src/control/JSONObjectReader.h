#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvessa {

// Reads the fields of one JSON object the way the classroom's peers decode their messages: a
// required key must be present with the right JSON type; an optional key may be missing or
// null, but when it holds a value of the wrong type the whole object is unreadable. Numbers must
// fit the field's integer type exactly. Nothing here throws.
//
// Include only from .cpp files: this header brings in the whole JSON library.
class JSONObjectReader {
 public:
  // Parses `text` without ever throwing: malformed JSON, invalid UTF-8 and running out of memory
  // all give a discarded value. The parser is iterative, so deep nesting costs heap, not stack.
  static nlohmann::json parse(std::string_view text) {
    try {
      return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    } catch (const std::exception&) {
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
  }

  // A value that is not an object reads as failed from the start.
  explicit JSONObjectReader(const nlohmann::json& value) : object_(value), ok_(value.is_object()) {}

  // False once any required field was missing or any field had the wrong type.
  bool ok() const { return ok_; }

  std::string requiredText(const char* key) { return required(optionalText(key)); }
  std::optional<std::string> optionalText(const char* key) {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_string()) return fail<std::string>();
    return value->get<std::string>();
  }

  bool requiredFlag(const char* key) { return required(optionalFlag(key)); }
  std::optional<bool> optionalFlag(const char* key) {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) return fail<bool>();
    return value->get<bool>();
  }

  // Any JSON number, as a double.
  double requiredNumber(const char* key) {
    const auto* value = find(key);
    if (!value) return required(std::optional<double>());
    if (!value->is_number()) return required(fail<double>());
    return value->get<double>();
  }

  template <class Integer>
  Integer requiredInteger(const char* key) {
    return required(optionalInteger<Integer>(key));
  }
  template <class Integer>
  std::optional<Integer> optionalInteger(const char* key) {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    auto number = integerValue<Integer>(*value);
    if (!number) return fail<Integer>();
    return number;
  }

  // The array under `key`, or null (and failed) when it is missing or not an array.
  const nlohmann::json* requiredArray(const char* key) {
    const auto* value = find(key);
    if (!value || !value->is_array()) {
      ok_ = false;
      return nullptr;
    }
    return value;
  }

  template <class Integer>
  static std::optional<Integer> integerValue(const nlohmann::json& value) {
    using Limits = std::numeric_limits<Integer>;
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
      return static_cast<Integer>(number);
    }
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if (number < 0 && !Limits::is_signed) return std::nullopt;
      if (Limits::is_signed && number < static_cast<std::int64_t>(Limits::min())) {
        return std::nullopt;
      }
      if (number > 0 && static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(Limits::max())) {
        return std::nullopt;
      }
      return static_cast<Integer>(number);
    }
    if (value.is_number_float()) {
      // 3.0 is the integer 3; 3.5 and anything out of range are not integers at all. Long double
      // holds every 64-bit bound exactly, so the range test itself cannot round.
      const long double number = value.get<double>();
      if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
      if (number < static_cast<long double>(Limits::min()) ||
          number > static_cast<long double>(Limits::max())) {
        return std::nullopt;
      }
      return static_cast<Integer>(number);
    }
    return std::nullopt;
  }

 private:
  // The value under `key`, or null when the key is missing or holds JSON null.
  const nlohmann::json* find(const char* key) const {
    if (!ok_) return nullptr;
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  template <class Value>
  std::optional<Value> fail() {
    ok_ = false;
    return std::nullopt;
  }

  template <class Value>
  Value required(std::optional<Value> value) {
    if (!value) {
      ok_ = false;
      return Value{};
    }
    return *value;
  }

  const nlohmann::json& object_;
  bool ok_;
};

}  // namespace orvessa
