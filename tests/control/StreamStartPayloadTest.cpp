/*
 * Checks the text form of a stream-start payload. It can be plain multicast, multicast carrying a
 * 64-bit value as exactly sixteen hex digits after "signed=", malformed, or unicast for everything
 * else, including no payload at all. parse reads the optional text into a kind and a value.
 * signedMulticast writes text that parse reads back to the same value.
 */
#include <gtest/gtest.h>

#include "control/StreamStartPayload.h"

using orvessa::StreamStartPayload;
using Kind = StreamStartPayload::Kind;

namespace {

TEST(StreamStartPayloadTest, ReadsTheModeAndTheSignedFieldExactly) {
  struct Case {
    std::optional<std::string> payload;
    StreamStartPayload expected;
  };
  // Text that is not exactly "multicast", with any case change, space or extra letter, falls back
  // to unicast. Once a semicolon follows "multicast", the rest must be "signed=" plus sixteen hex
  // digits in either case. Anything else there is malformed, with value 0.
  const Case cases[] = {
      {std::nullopt, {Kind::unicast, 0}},
      {"", {Kind::unicast, 0}},
      {"unicast", {Kind::unicast, 0}},
      {"Multicast", {Kind::unicast, 0}},
      {"multicast ", {Kind::unicast, 0}},
      {"multicastX", {Kind::unicast, 0}},
      {"multicast", {Kind::multicast, 0}},
      {"multicast;signed=0123456789abcdef", {Kind::signedMulticast, 0x0123456789abcdefULL}},
      {"multicast;signed=FFFFFFFFFFFFFFFF", {Kind::signedMulticast, ~0ULL}},
      {"multicast;signed=0000000000000001", {Kind::signedMulticast, 1}},
      // A field that is there but not right must never read as plain multicast.
      {"multicast;", {Kind::malformed, 0}},
      {"multicast;signed=", {Kind::malformed, 0}},
      {"multicast;signed=0123456789abcde", {Kind::malformed, 0}},
      {"multicast;signed=0123456789abcdef0", {Kind::malformed, 0}},
      {"multicast;signed=0123456789abcdeg", {Kind::malformed, 0}},
      {"multicast;signed=+123456789abcdef", {Kind::malformed, 0}},
      {"multicast;signed=0x23456789abcdef", {Kind::malformed, 0}},
      {"multicast;signed=0123456789abcdef;more", {Kind::malformed, 0}},
      {"multicast;signed= 123456789abcdef", {Kind::malformed, 0}},
      {"multicast;unsigned=0123456789abcdef", {Kind::malformed, 0}},
      {"multicast;SIGNED=0123456789abcdef", {Kind::malformed, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamStartPayload::parse(c.payload), c.expected)
        << (c.payload ? "\"" + *c.payload + "\"" : "none");
  }
}

TEST(StreamStartPayloadTest, WritesSixteenDigitsThatReadBack) {
  // The value is written as zero-padded lowercase hex, so 0x2a becomes fourteen zeros followed by
  // 2a.
  EXPECT_EQ(StreamStartPayload::signedMulticast(0x2a), "multicast;signed=000000000000002a");
  // Zero, the top bit alone and a mixed pattern all survive the round trip through parse.
  for (const std::uint64_t nonce : {0ULL, 1ULL, 0x8000000000000000ULL, 0xfedcba9876543210ULL}) {
    const auto read = StreamStartPayload::parse(StreamStartPayload::signedMulticast(nonce));
    EXPECT_EQ(read, (StreamStartPayload{Kind::signedMulticast, nonce})) << nonce;
  }
}

}  // namespace
