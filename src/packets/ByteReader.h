#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "packets/Bytes.h"

namespace orvessa {

// Reads the fixed-offset fields of a binary header. Every read is bounds-checked: a field that
// does not lie wholly inside the data reads as 0 (and a slice as empty), so a parser that forgot a
// length check produces a rejected value, never a read past the end. Parsers still check the
// lengths their format demands before reading; the checks here are the safety net.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  std::size_t size() const { return data_.size(); }
  ByteView data() const { return data_; }

  // True when the data is at least as long as `magic` and begins with it.
  static bool startsWith(ByteView data, std::string_view magic) {
    return data.size() >= magic.size() &&
           std::memcmp(data.data(), magic.data(), magic.size()) == 0;
  }
  bool startsWith(std::string_view magic) const { return startsWith(data_, magic); }

  std::uint8_t u8(std::size_t offset) const { return fits(offset, 1) ? data_[offset] : 0; }
  std::uint16_t u16be(std::size_t offset) const {
    return fits(offset, 2) ? loadU16BE(data_.data() + offset) : 0;
  }
  std::uint32_t u32be(std::size_t offset) const {
    return fits(offset, 4) ? loadU32BE(data_.data() + offset) : 0;
  }
  std::uint64_t u64be(std::size_t offset) const {
    return fits(offset, 8) ? loadU64BE(data_.data() + offset) : 0;
  }
  std::uint32_t u32le(std::size_t offset) const {
    return fits(offset, 4) ? loadU32LE(data_.data() + offset) : 0;
  }
  double f64le(std::size_t offset) const {
    return fits(offset, 8) ? std::bit_cast<double>(loadU64LE(data_.data() + offset)) : 0.0;
  }

  // The bytes from `offset` on, at most `length` of them; empty when `offset` is past the end.
  ByteView slice(std::size_t offset, std::size_t length) const {
    if (offset >= data_.size()) return {};
    return data_.subspan(offset, std::min(length, data_.size() - offset));
  }
  ByteView from(std::size_t offset) const { return slice(offset, data_.size()); }

  // Unchecked loads for hot paths whose caller has already checked the length.
  static std::uint16_t loadU16BE(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  }
  static std::uint32_t loadU32BE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  }
  static std::uint64_t loadU64BE(const std::uint8_t* p) {
    return (std::uint64_t{loadU32BE(p)} << 32) | loadU32BE(p + 4);
  }
  static std::uint32_t loadU32LE(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
  }
  static std::uint64_t loadU64LE(const std::uint8_t* p) {
    return std::uint64_t{loadU32LE(p)} | (std::uint64_t{loadU32LE(p + 4)} << 32);
  }

 private:
  bool fits(std::size_t offset, std::size_t width) const {
    return offset <= data_.size() && width <= data_.size() - offset;
  }

  ByteView data_;
};

}  // namespace orvessa
