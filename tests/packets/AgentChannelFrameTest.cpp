// The framing of the service's local channel to its session agent: which headers are taken, and
// the greeting both ends send first.

#include <gtest/gtest.h>

#include "packets/AgentChannelFrame.h"

namespace {

using orvessa::AgentChannelFrame;
using orvessa::Bytes;
using Type = AgentChannelFrame::Type;

// The limits are inclusive. A message may be exactly maxPayloadSize long and a refusal at most
// maxRefusalSize, a greeting must be exactly greetingSize, and a close must be empty. A type byte
// of 0 is unknown, and a four-byte input is refused while the five-byte one reaches the type
// check.
TEST(AgentChannelFrameTest, AHeaderIsTakenOnlyForAKnownTypeWithinItsLength) {
  struct Case {
    const char* why;
    Bytes header;
    bool taken;
  };
  // Builds real headers, so every case but the last two differs from a taken header only in type
  // or length.
  const auto header = [](Type type, std::uint32_t length) { return AgentChannelFrame::header(type, length); };
  const Case cases[] = {
      {"a message at the limit", header(Type::message, AgentChannelFrame::maxPayloadSize), true},
      {"a message past the limit", header(Type::message, AgentChannelFrame::maxPayloadSize + 1), false},
      {"a greeting of its size", header(Type::greeting, AgentChannelFrame::greetingSize), true},
      {"a greeting of another size", header(Type::greeting, 7), false},
      {"a refusal within its limit", header(Type::refusal, 100), true},
      {"a refusal past its limit", header(Type::refusal, AgentChannelFrame::maxRefusalSize + 1), false},
      {"an empty close", header(Type::close, 0), true},
      {"a close with a payload", header(Type::close, 1), false},
      {"an unknown type", Bytes{0, 0, 0, 0, 0}, false},
      {"a short header", Bytes{3, 0, 0, 0}, false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(AgentChannelFrame::parseHeader(row.header).has_value(), row.taken) << row.why;
  }
}

// The version rides in the payload after headerSize bytes. Six arbitrary bytes do not parse as a
// greeting.
TEST(AgentChannelFrameTest, TheGreetingNamesItsVersionAndNothingElseReadsAsOne) {
  const Bytes greeting = AgentChannelFrame::greeting(7);
  const auto header = AgentChannelFrame::parseHeader(greeting);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->type, Type::greeting);
  const orvessa::ByteView payload = orvessa::ByteView(greeting).subspan(AgentChannelFrame::headerSize);
  EXPECT_EQ(AgentChannelFrame::parseGreeting(payload), 7);
  const Bytes other = {'F', 'Z', 'F', 'R', 0, 1};
  EXPECT_EQ(AgentChannelFrame::parseGreeting(other), std::nullopt);
}

}  // namespace
