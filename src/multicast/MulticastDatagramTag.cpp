/*
 * Builds and checks the HMAC-SHA256 trailer of signed multicast datagrams. The constructor writes
 * the fixed prefix (domain, nonce, port) and keys one EVP_MAC context. compute restarts that
 * context without a key, hashes prefix, counter and datagram, and keeps the first 16 bytes. append
 * and matches both go through compute, while split takes a received trailer apart without any
 * crypto. If keying did not succeed, ready stays false and compute, append and matches all return
 * false.
 */
#include "multicast/MulticastDatagramTag.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "packets/ByteReader.h"

namespace orvessa {

namespace {

// Looked up once: fetching an algorithm costs far more than one tag.
EVP_MAC* hmacAlgorithm() {
  // A function-local static is initialised once, even when the first calls are concurrent; a null
  // result is kept and leaves every context unready.
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return algorithm;
}

void storeU64BE(std::uint8_t* out, std::uint64_t value) {
  // Writes from the last byte back, taking the low byte each time; e.g. 0x0102 becomes 00 00 00 00
  // 00 00 01 02.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

struct MulticastDatagramTag::Context {
  EVP_MAC_CTX* mac = nullptr;
  // domain | nonce | port: the same for every datagram of the stream on this port.
  std::array<std::uint8_t, domain.size() + 8 + 2> prefix{};
  bool ready = false;
  ~Context() { EVP_MAC_CTX_free(mac); }
};

MulticastDatagramTag::MulticastDatagramTag(const MulticastStreamKey& stream, std::uint16_t port)
    : stream_(stream), port_(port), context_(std::make_unique<Context>()) {
  // The prefix is filled before any crypto setup, so it is complete even when the setup below
  // returns early.
  std::uint8_t* p = context_->prefix.data();
  for (const char c : domain) *p++ = static_cast<std::uint8_t>(c);
  storeU64BE(p, stream.nonce);
  p += 8;
  // Port in big-endian: 5004 (0x138C) gives the bytes 13 8C.
  p[0] = static_cast<std::uint8_t>(port >> 8);
  p[1] = static_cast<std::uint8_t>(port);

  EVP_MAC* algorithm = hmacAlgorithm();
  if (algorithm == nullptr) return;
  context_->mac = EVP_MAC_CTX_new(algorithm);
  if (context_->mac == nullptr) return;
  // A writable array, since OSSL_PARAM_construct_utf8_string takes a non-const char*; the length 0
  // lets OpenSSL measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // The key is set once here; each tag then starts from the keyed state without setting it again.
  context_->ready = EVP_MAC_init(context_->mac, stream.classroomKey.data(),
                                 stream.classroomKey.size(), parameters) == 1;
}

MulticastDatagramTag::~MulticastDatagramTag() = default;

std::optional<MulticastDatagramTag::Trailer> MulticastDatagramTag::split(ByteView received) {
  if (received.size() < trailerSize) return std::nullopt;
  const std::size_t datagramSize = received.size() - trailerSize;
  const ByteView trailer = received.subspan(datagramSize);
  // Only the last four bytes are checked here; whether the tag holds is left to matches.
  if (!ByteReader::startsWith(trailer.subspan(counterSize + tagSize), trailerMagic)) {
    return std::nullopt;
  }
  // Both views point into received, which must outlive the Trailer.
  return Trailer{received.first(datagramSize), ByteReader::loadU64BE(trailer.data()),
                 trailer.subspan(counterSize, tagSize)};
}

bool MulticastDatagramTag::compute(ByteView datagram, std::uint64_t counter, Tag& tag) {
  if (!context_->ready) return false;
  std::uint8_t counterBytes[counterSize];
  storeU64BE(counterBytes, counter);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLength = 0;
  // A null key restarts from the key set in the constructor. Prefix, counter and datagram must go
  // in the same order the sender used, or no tag agrees.
  if (EVP_MAC_init(context_->mac, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(context_->mac, context_->prefix.data(), context_->prefix.size()) != 1 ||
      EVP_MAC_update(context_->mac, counterBytes, sizeof counterBytes) != 1 ||
      EVP_MAC_update(context_->mac, datagram.data(), datagram.size()) != 1 ||
      EVP_MAC_final(context_->mac, mac, &macLength, sizeof mac) != 1 || macLength < tagSize) {
    // SHA-256 gives 32 bytes; only the first 16 are kept.
    return false;
  }
  std::copy_n(mac, tagSize, tag.begin());
  return true;
}

bool MulticastDatagramTag::append(Bytes& datagram, std::uint64_t counter) {
  Tag tag;
  // The tag is computed before resizing, so on failure the datagram is left as it was.
  if (!compute(datagram, counter, tag)) return false;
  const std::size_t at = datagram.size();
  // After offset at come 8 counter bytes, 16 tag bytes and the magic: a 100-byte datagram grows to
  // 128.
  datagram.resize(at + trailerSize);
  storeU64BE(datagram.data() + at, counter);
  std::copy(tag.begin(), tag.end(), datagram.begin() + static_cast<std::ptrdiff_t>(at + counterSize));
  std::copy(trailerMagic.begin(), trailerMagic.end(),
            datagram.begin() + static_cast<std::ptrdiff_t>(at + counterSize + tagSize));
  return true;
}

bool MulticastDatagramTag::matches(ByteView datagram, std::uint64_t counter, ByteView tag) {
  Tag expected;
  if (tag.size() != tagSize || !compute(datagram, counter, expected)) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(expected.data(), tag.data(), tagSize) == 0;
}

}  // namespace orvessa
