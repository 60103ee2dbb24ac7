/*
 * Computes a SHA-256 digest through OpenSSL's one-shot EVP_Digest.
 */
#include "guard/SHA256Digest.h"

#include <openssl/evp.h>

namespace orvessa {

std::vector<std::uint8_t> SHA256Digest::hash(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> digest(digestLength);
  unsigned int length = 0;
  // A failed call, or a length other than 32, yields an empty vector.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digestLength) {
    return {};
  }
  return digest;
}

}  // namespace orvessa
