/*
 * Builds a byte buffer by chained appends. Each method returns the writer, so a whole header reads
 * as one expression that ends in take(). Big-endian fields are built from their high half and then
 * their low half, while little-endian ones are written byte by byte from the low end.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "packets/Bytes.h"

namespace orvessa {

// Appends the fields of a binary header in order: big-endian by default, little-endian only where
// a format says so (named *le).
class ByteWriter {
 public:
  // The size only reserves capacity; writing more still grows the buffer.
  explicit ByteWriter(std::size_t expectedSize = 0) { bytes_.reserve(expectedSize); }

  ByteWriter& magic(std::string_view text) {
    // Each character becomes one byte, with no length prefix or terminator.
    for (const char c : text) bytes_.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  ByteWriter& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  ByteWriter& u16be(std::uint16_t value) {
    return u8(static_cast<std::uint8_t>(value >> 8)).u8(static_cast<std::uint8_t>(value));
  }
  ByteWriter& u32be(std::uint32_t value) {
    // 0x0102A0B0 appends 01 02 A0 B0.
    return u16be(static_cast<std::uint16_t>(value >> 16)).u16be(static_cast<std::uint16_t>(value));
  }
  ByteWriter& u64be(std::uint64_t value) {
    return u32be(static_cast<std::uint32_t>(value >> 32)).u32be(static_cast<std::uint32_t>(value));
  }
  ByteWriter& u32le(std::uint32_t value) {
    // 0x0102A0B0 appends B0 A0 02 01.
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  ByteWriter& u64le(std::uint64_t value) {
    u32le(static_cast<std::uint32_t>(value));
    return u32le(static_cast<std::uint32_t>(value >> 32));
  }
  // The double's bit pattern, written as a little-endian 64-bit integer.
  ByteWriter& f64le(double value) { return u64le(std::bit_cast<std::uint64_t>(value)); }
  ByteWriter& bytes(ByteView data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  ByteWriter& zeros(std::size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
  }

  std::size_t size() const { return bytes_.size(); }
  // Moves the buffer out, so take() is the last call made on a writer.
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

}  // namespace orvessa
