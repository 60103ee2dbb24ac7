#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvessa {

// SHA-256, for checking administrator passwords stored by earlier versions.
class SHA256Digest {
 public:
  static constexpr std::size_t digestLength = 32;

  // The 32-byte digest; empty only if the crypto library itself fails, which no comparison
  // then accepts.
  static std::vector<std::uint8_t> hash(std::span<const std::uint8_t> data);

  SHA256Digest() = delete;
};

}  // namespace orvessa
