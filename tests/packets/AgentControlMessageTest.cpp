// The local channel's own messages: what the agent reads is what the service wrote, and anything
// else is refused whole rather than half read.
#include "packets/AgentControlMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvessa {
namespace {

// Copies the characters byte for byte, so the invalid UTF-8 byte in the last refused case reaches
// decode as it is.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each kind is tried by name, with values holding an emoji, quotes, a newline and an empty string.
// Each must decode to the same kind and fields, and name(kind) must give back the name.
TEST(AgentControlMessageTest, EveryKindAndItsFieldsCrossIntact) {
  for (std::string_view name : {"state", "logLine", "launchApplication", "wipeUserFolders",
                                "setBrightness", "keepAwake", "settingResult", "emergencyUnlock",
                                "submitUnlock", "wipeReport", "changeSetting", "keyframeNeeded",
                                "nodeRequest", "guardKey"}) {
    auto kind = AgentControlMessage::kindNamed(name);
    ASSERT_TRUE(kind) << name;
    AgentControlMessage sent(*kind, {{"line", "🔒 已鎖定 \"quoted\"\n"}, {"empty", ""}});
    sent.setFlag("locked", true);
    auto received = AgentControlMessage::decode(sent.encoded());
    ASSERT_TRUE(received) << name;
    EXPECT_EQ(received->kind, *kind);
    EXPECT_EQ(received->fields, sent.fields);
    EXPECT_TRUE(received->flag("locked"));
    EXPECT_FALSE(received->flag("missing"));
    EXPECT_EQ(AgentControlMessage::name(*kind), name);
  }
}

// Refused are a non-object, a missing, non-string or unknown kind, a non-string value, a nested
// object, truncated text and an invalid UTF-8 byte. The top-level true is refused, yet setFlag
// round-trips above, so encoded() does not write a flag that way.
TEST(AgentControlMessageTest, WhatIsNotAWholeMessageOfAKnownKindIsRefused) {
  for (const std::string& text : std::vector<std::string>{"", "null", "[]", "\"state\"", "{}", R"({"kind":"reboot"})",
                                 R"({"kind":1})", R"({"kind":"state","locked":true})",
                                 R"({"kind":"state","nested":{"a":"b"}})", R"({"kind":"state")",
                                 std::string("{\"kind\":\"state\",\"x\":\"\xff\"}")}) {
    EXPECT_FALSE(AgentControlMessage::decode(bytesOf(text))) << text;
  }
}

// The field is carried as an ordinary field and leaves the decoded kind unchanged.
TEST(AgentControlMessageTest, AFieldNamedKindCannotChangeTheKind) {
  AgentControlMessage sent(AgentControlMessage::Kind::logLine, {{"kind", "submitUnlock"}});
  auto received = AgentControlMessage::decode(sent.encoded());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->kind, AgentControlMessage::Kind::logLine);
}

}  // namespace
}  // namespace orvessa
