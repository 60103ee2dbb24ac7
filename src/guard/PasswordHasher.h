#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

// Administrator passwords as self-describing salted hashes:
// "pbkdf2-sha256$<iterations>$<hex salt>$<hex key>" (PBKDF2-HMAC-SHA256, 16-byte salt, 32-byte
// key), plus the check of the bare salted SHA-256 digest that earlier versions stored.
// Passwords are taken as their UTF-8 bytes, unnormalised. Stateless; any thread.
class PasswordHasher {
 public:
  static constexpr std::uint32_t defaultIterations = 210000;
  static constexpr std::size_t saltLength = 16;
  static constexpr std::size_t keyLength = 32;
  static constexpr std::string_view scheme = "pbkdf2-sha256";

  // A new stored-hash string with a fresh random salt, or none when the random source or the
  // derivation fails (an iteration count of 0 included): a string that could never verify is
  // never handed out to be stored.
  [[nodiscard]] static std::optional<std::string> makeHash(
      std::string_view password, std::uint32_t iterations = defaultIterations);

  // True when `password` matches a current-form string; any malformed string is false.
  static bool verify(std::string_view password, std::string_view storedHash);

  static bool isModernHash(std::string_view stored);

  // True when SHA-256(salt, then password) equals the hexadecimal digest `storedHex`.
  static bool verifyLegacySHA256(std::string_view password, std::span<const std::uint8_t> salt,
                                 std::string_view storedHex);

  PasswordHasher() = delete;

 private:
  // Empty when the derivation fails.
  static std::vector<std::uint8_t> pbkdf2(std::string_view password,
                                          std::span<const std::uint8_t> salt,
                                          std::uint32_t iterations);
  // Different lengths and empty buffers are never equal; equal lengths are compared without
  // an early exit.
  static bool constantTimeEquals(std::span<const std::uint8_t> a,
                                 std::span<const std::uint8_t> b);
};

}  // namespace orvessa
