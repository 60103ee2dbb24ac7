#pragma once

#include <array>
#include <cstdint>

namespace orvessa {

// What the datagrams of one signed multicast stream are tagged with: the classroom key (the key
// derived from the PIN) and the stream's nonce, a random number the teacher picks for each stream
// and announces in its signed "streamStart". A datagram tagged for one stream is worthless in
// another, so recorded datagrams cannot be played into a later stream.
//
// The key is a secret: never logged.
struct MulticastStreamKey {
  std::array<std::uint8_t, 32> classroomKey{};
  std::uint64_t nonce = 0;

  // A fresh nonce from the system's secure random source.
  static std::uint64_t newNonce();

  friend bool operator==(const MulticastStreamKey&, const MulticastStreamKey&) = default;
};

}  // namespace orvessa
