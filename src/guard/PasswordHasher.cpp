/*
 * Hashes and checks administrator passwords with OpenSSL's PBKDF2-HMAC-SHA256 and, for older
 * records, a plain salted SHA-256. makeHash draws a random salt, derives the key through pbkdf2,
 * and joins scheme, count, hex salt and hex key with '$'. verify splits such a string apart,
 * derives again with the stored salt and count, and compares the keys in constant time. Each
 * failure returns empty or false, and an empty result never compares equal.
 */
#include "guard/PasswordHasher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <charconv>
#include <memory>

#include "guard/HexText.h"
#include "guard/SHA256Digest.h"

namespace orvessa {
namespace {

// One deleter type with an overload per OpenSSL object, so both unique_ptrs below can share it.
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// Splits on '$', keeping empty pieces.
std::vector<std::string_view> splitOnDollar(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto separator = text.find('$');
    // "a$$b" yields "a", "", "b", and a string with no '$' yields itself as the only piece; verify
    // sees four pieces only when there are exactly three separators.
    pieces.push_back(text.substr(0, separator));
    if (separator == std::string_view::npos) return pieces;
    text.remove_prefix(separator + 1);
  }
}

// Decimal digits only: a sign, spaces or anything past 2^32 - 1 do not read as a count.
std::optional<std::uint32_t> readIterations(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // from_chars rejects a leading sign or space, stops before the end on "12x", and overflows on
  // "4294967296"; each of these gives none.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string> PasswordHasher::makeHash(std::string_view password,
                                                    std::uint32_t iterations) {
  std::vector<std::uint8_t> salt(saltLength);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::nullopt;
  // verify refuses a count of 0, so such a hash could never be checked.
  if (iterations == 0) return std::nullopt;
  const auto key = pbkdf2(password, salt, iterations);
  // A failed derivation returns an empty key, which this length check catches.
  if (key.size() != keyLength) return std::nullopt;
  return std::string(scheme) + "$" + std::to_string(iterations) + "$" + HexText::encode(salt) +
         "$" + HexText::encode(key);
}

bool PasswordHasher::verify(std::string_view password, std::string_view storedHash) {
  const auto pieces = splitOnDollar(storedHash);
  if (pieces.size() != 4 || pieces[0] != scheme) return false;
  const auto iterations = readIterations(pieces[1]);
  // A count of 0 is refused here, as it is in makeHash.
  if (!iterations || *iterations == 0) return false;
  const auto salt = HexText::decode(pieces[2]);
  const auto expected = HexText::decode(pieces[3]);
  // An empty decoded salt or key is rejected before any derivation runs.
  if (salt.empty() || expected.empty()) return false;
  // pbkdf2 returns either keyLength bytes or nothing, so a stored key of any other length can
  // never match.
  return constantTimeEquals(pbkdf2(password, salt, *iterations), expected);
}

bool PasswordHasher::isModernHash(std::string_view stored) {
  return stored.starts_with(std::string(scheme) + "$");
}

bool PasswordHasher::verifyLegacySHA256(std::string_view password,
                                        std::span<const std::uint8_t> salt,
                                        std::string_view storedHex) {
  std::vector<std::uint8_t> input(salt.begin(), salt.end());
  const auto passwordBytes = bytesOf(password);
  input.insert(input.end(), passwordBytes.begin(), passwordBytes.end());
  // The salt bytes come first, then the password's bytes; a failed digest is empty and compares
  // false.
  return constantTimeEquals(SHA256Digest::hash(input), HexText::decode(storedHex));
}

std::vector<std::uint8_t> PasswordHasher::pbkdf2(std::string_view password,
                                                 std::span<const std::uint8_t> salt,
                                                 std::uint32_t iterations) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
  if (!kdf) return {};
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return {};

  // The KDF takes the iteration count as a 64-bit value, so every stored 32-bit count works;
  // PKCS#5 mode keeps any salt length a stored string may carry.
  std::uint64_t iterationCount = iterations;
  int pkcs5Mode = 1;
  // An empty view may hold a null data pointer, so in that case the password parameter points at
  // this static byte with length 0.
  static const char emptyPassword = '\0';
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD,
          const_cast<char*>(password.empty() ? &emptyPassword : password.data()),
          password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterationCount),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5Mode),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> key(keyLength);
  if (EVP_KDF_derive(context.get(), key.data(), key.size(), parameters) != 1) return {};
  return key;
}

bool PasswordHasher::constantTimeEquals(std::span<const std::uint8_t> a,
                                        std::span<const std::uint8_t> b) {
  // An empty buffer is unequal even to another empty one, so a derivation that fails on both sides
  // cannot pass.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvessa
