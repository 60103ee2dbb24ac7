#include "multicast/MulticastStreamKey.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace orvessa {

std::uint64_t MulticastStreamKey::newNonce() {
  unsigned char bytes[8] = {};
  std::uint64_t nonce = 0;
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    std::memcpy(&nonce, bytes, sizeof nonce);
    return nonce;
  }
  // The system's source, when OpenSSL's cannot be seeded: a nonce only has to differ from the
  // earlier streams' ones, it is not a secret.
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

}  // namespace orvessa
