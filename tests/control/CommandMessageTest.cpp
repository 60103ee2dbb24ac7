/*
 * Checks CommandMessage's command vocabulary, its compact JSON encoding and its decode, which
 * silently drops malformed, wrongly typed or trailing input and applies the classroom PIN gate.
 * Each fixture test gets its own ClassroomTestContext, so a PIN exists only when a test writes one
 * to its memory store, and time comes only from its manual clock. Tests that use the named
 * constructors or the decode without a context call install() first, since those read the
 * installed context. Signing at construction, the helloAck payload readers and
 * RelayMessages::declaredRole are judged only through public accessors.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "control/ClassroomAuth.h"
#include "control/ClassroomTestContext.h"
#include "control/CommandMessage.h"
#include "control/PreferenceKeys.h"
#include "relay/RelayMessages.h"
#include "support/DiagLogCapture.h"

namespace {

using nlohmann::json;
using orvessa::ClassroomAuth;
using orvessa::CommandMessage;
using orvessa::CommandType;
using orvessa::PeerNodeRole;
using orvessa::RelayMessages;
using orvessa::test::ClassroomTestContext;

std::string text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// Comparing parsed JSON rather than raw text makes key order in the encoding irrelevant, while key
// presence and value types still count.
json encodedJSON(const CommandMessage& message) { return json::parse(text(message.encoded())); }

// For each position, the enum's underlying value must equal its index and the raw value must
// round-trip both ways. The PIN check expects exactly deleteAllFiles and setAdminPassword to need
// the classroom PIN.
TEST(CommandTypeVocabulary, HasTwentyFiveRawValuesInDeclarationOrder) {
  const std::vector<std::string_view> expected = {
      "hello", "helloAck", "lock", "unlock", "shutdown", "restart", "launchApp",
      "deleteAllFiles", "wipeResult", "setAdminPassword", "setBrightness", "streamStart",
      "streamFrame", "streamStop", "switchDisplay", "requestKeyframe", "relayRegister",
      "relayAssign", "relayTelemetry", "relayDegrade", "multicastProbeStart",
      "multicastProbeReport", "multicastProbeStop", "ping", "pong"};
  ASSERT_EQ(orvessa::allCommandTypes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto type = orvessa::allCommandTypes[i];
    EXPECT_EQ(static_cast<std::size_t>(type), i);
    EXPECT_EQ(orvessa::rawValue(type), expected[i]);
    EXPECT_EQ(orvessa::commandTypeFromRawValue(expected[i]), type);
    EXPECT_EQ(orvessa::requiresClassroomPIN(type),
              expected[i] == "deleteAllFiles" || expected[i] == "setAdminPassword");
  }
  // Raw-value lookup is exact: a change of case or a trailing space yields nullopt, not a near
  // match.
  EXPECT_EQ(orvessa::commandTypeFromRawValue("Lock"), std::nullopt);
  EXPECT_EQ(orvessa::commandTypeFromRawValue("lock "), std::nullopt);
}

// A fresh classroom per test keeps PINs and clock changes from leaking between tests.
class CommandMessageFormat : public ::testing::Test {
 protected:
  ClassroomTestContext classroom;
};

TEST_F(CommandMessageFormat, EncodesExactlyTheKeysItHasAndLeavesAbsentOnesOut) {
  // The arguments run type, senderID, senderName, payload, timestamp, authTag. With both optionals
  // absent, the expected object has only four keys, so absent fields are left out rather than
  // written as null.
  const auto bare = CommandMessage::withFields(CommandType::lock, "T1", "老師", std::nullopt,
                                               12.5, std::nullopt);
  EXPECT_EQ(encodedJSON(bare),
            json({{"type", "lock"}, {"senderID", "T1"}, {"senderName", "老師"},
                  {"timestamp", 12.5}}));
  // An empty payload is still present, so it is encoded as "" and not dropped.
  const auto full = CommandMessage::withFields(CommandType::ping, "T1", "N", "", 1.0, "tag");
  EXPECT_EQ(encodedJSON(full),
            json({{"type", "ping"}, {"senderID", "T1"}, {"senderName", "N"}, {"payload", ""},
                  {"timestamp", 1}, {"authTag", "tag"}}));
  // Compact, one line, no null anywhere.
  const auto encoded = text(bare.encoded());
  // The bare message has no spaces in its own fields, so any space or newline here could only come
  // from pretty-printing.
  EXPECT_EQ(encoded.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(encoded.find("null"), std::string::npos);
}

TEST_F(CommandMessageFormat, CountsTimeFromTheReferenceDate) {
  // This wall time is where secondsSinceReferenceDate is zero, as the expectation below requires.
  classroom.clock().setWallTime(orvessa::Clock::WallTime(std::chrono::seconds(978'307'200)));
  const CommandMessage message(classroom, CommandType::lock, "T1", "N");
  EXPECT_EQ(message.timestamp(), 0.0);
  const auto encoded = text(message.encoded());
  const auto at = encoded.find("\"timestamp\":0");
  ASSERT_NE(at, std::string::npos) << encoded;
  // "\"timestamp\":0" is 13 characters long, so the next character must end the value. That rules
  // out forms such as "0.0" or "0e0" for a whole zero.
  EXPECT_TRUE(encoded[at + 13] == ',' || encoded[at + 13] == '}') << encoded;
}

TEST_F(CommandMessageFormat, RoundTripKeepsAllSixFieldsAndTheExactFraction) {
  // The values cover small and negative fractions, one ulp above a whole number, 4e15 + 0.5 (still
  // exactly representable below 2^52) and 1e300. Each must come back as the same double, so the
  // encoding needs enough digits to round-trip.
  const std::vector<double> timestamps = {
      800000000.25, 0.1, -0.000001, 1.0 / 3.0, 793'021'304.123456789, -978'307'200.5,
      std::nextafter(800000000.0, 1e9), 4e15 + 0.5, 1e300};
  for (const double timestamp : timestamps) {
    // The payload is absent, empty, or JSON text holding escaped quotes; the authTag mirrors it,
    // so both optionals are tested in all three states.
    for (const auto& payload : {std::optional<std::string>(), std::optional<std::string>(""),
                                std::optional<std::string>("{\"a\":\"\\\"q\\\"\"}")}) {
      // A sender name with CJK text, quotes and a newline exercises string escaping in both
      // directions.
      const auto message = CommandMessage::withFields(CommandType::relayAssign, "id-1",
                                                      "名字 \"quoted\"\n", payload, timestamp,
                                                      payload ? payload : std::nullopt);
      const auto back = CommandMessage::decode(text(message.encoded()), classroom);
      ASSERT_TRUE(back.has_value()) << text(message.encoded());
      // Equality compares all six fields; the timestamp check after it repeats the exact-double
      // requirement on its own.
      EXPECT_EQ(*back, message) << text(message.encoded());
      EXPECT_EQ(back->timestamp(), timestamp);
    }
  }
}

TEST_F(CommandMessageFormat, TimestampWithoutAJSONFormCannotBeEncoded) {
  // NaN and both infinities have no JSON number form, so encoded() returns nullopt instead of
  // producing text.
  for (const double timestamp : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(CommandMessage::withFields(CommandType::lock, "T1", "N", std::nullopt, timestamp,
                                         std::nullopt)
                  .encoded(),
              std::nullopt);
  }
}

TEST_F(CommandMessageFormat, ReadsNullOptionalsAsAbsentAndIgnoresUnknownKeys) {
  // A null payload or authTag reads as absent. The nested "extra" object is ignored and does not
  // make the input invalid.
  const auto message = CommandMessage::decode(
      R"({"type":"unlock","senderID":"T1","senderName":"N","timestamp":5,"payload":null,)"
      R"("authTag":null,"extra":{"deep":[1,2,3]}})",
      classroom);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type(), CommandType::unlock);
  EXPECT_EQ(message->payload(), std::nullopt);
  EXPECT_EQ(message->authTag(), std::nullopt);
  EXPECT_EQ(message->timestamp(), 5.0);
}

TEST_F(CommandMessageFormat, DropsWhatIsNotAWellFormedMessageWithoutLogging) {
  // The capture records every log line, so the final check proves these drops are silent. The
  // store has no PIN here, so no gate refusal can be logged.
  orvessa::test::DiagLogCapture log;
  const std::string valid =
      R"({"type":"lock","senderID":"T1","senderName":"N","timestamp":5})";
  ASSERT_TRUE(CommandMessage::decode(valid, classroom).has_value());
  // The list covers empty and blank text, JSON that is not an object, a truncated object, a
  // wrong-case or unknown type, each required field missing, null or wrongly typed, wrongly typed
  // optionals, invalid UTF-8, and megabytes of unclosed brackets or junk bytes.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "null",
      "[]",
      "\"lock\"",
      valid.substr(0, valid.size() - 1),                                    // truncated
      R"({"type":"Lock","senderID":"T1","senderName":"N","timestamp":5})",  // unknown type
      R"({"type":"reboot","senderID":"T1","senderName":"N","timestamp":5})",
      R"({"senderID":"T1","senderName":"N","timestamp":5})",
      R"({"type":"lock","senderName":"N","timestamp":5})",
      R"({"type":"lock","senderID":"T1","timestamp":5})",
      R"({"type":"lock","senderID":"T1","senderName":"N"})",
      R"({"type":"lock","senderID":null,"senderName":"N","timestamp":5})",
      R"({"type":1,"senderID":"T1","senderName":"N","timestamp":5})",
      R"({"type":"lock","senderID":7,"senderName":"N","timestamp":5})",
      R"({"type":"lock","senderID":"T1","senderName":["N"],"timestamp":5})",
      R"({"type":"lock","senderID":"T1","senderName":"N","timestamp":"5"})",
      R"({"type":"lock","senderID":"T1","senderName":"N","timestamp":5,"payload":5})",
      R"({"type":"lock","senderID":"T1","senderName":"N","timestamp":5,"authTag":false})",
      "{\"type\":\"lock\",\"senderID\":\"T\xff\",\"senderName\":\"N\",\"timestamp\":5}",
      "{\"type\":\"lock\",\"senderID\":\"T\xc3\",\"senderName\":\"N\",\"timestamp\":5}",
      std::string(3 << 20, '['),
      std::string(1 << 20, '{'),
      std::string(2 << 20, '\xfe'),
  };
  for (const auto& bytes : bad) {
    // Only the first 80 bytes are printed, so a megabyte input cannot flood the failure output.
    EXPECT_EQ(CommandMessage::decode(bytes, classroom), std::nullopt) << bytes.substr(0, 80);
  }
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(CommandMessageFormat, ReadsOnlyTopLevelFieldsWithTheLastOfARepeatedKeyWinning) {
  // Every case shares the three other required fields, so only type and payload vary.
  const std::string head = R"({"senderID":"T1","senderName":"N","timestamp":5,)";
  struct Case {
    std::string rest;
    std::optional<CommandType> type;
  };
  // "type" keys nested in other values never count. For a repeated top-level key the last one
  // wins, so "lock" then "reboot" is refused, and so is a last value of the wrong type. An object
  // payload is refused, but "p" followed by null leaves the payload absent. Text after the closing
  // brace, including a second object, rejects the whole input.
  const Case cases[] = {
      {R"("type":"lock","x":{"type":"reboot","senderID":1,"payload":[{}]}})", CommandType::lock},
      {R"("x":[{"type":"unlock"}],"type":"lock"})", CommandType::lock},
      {R"("type":"reboot","type":"lock"})", CommandType::lock},
      {R"("type":"lock","type":"reboot"})", std::nullopt},
      {R"("type":"lock","type":{"a":"lock"}})", std::nullopt},
      {R"("type":["lock"]})", std::nullopt},
      {R"("type":"lock","payload":{"a":"b"}})", std::nullopt},
      {R"("type":"lock","payload":"p","payload":null})", CommandType::lock},
      {R"("type":"lock"} x)", std::nullopt},
      {R"("type":"lock"}{})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto message = CommandMessage::decode(head + c.rest, classroom);
    EXPECT_EQ(message ? std::optional(message->type()) : std::nullopt, c.type) << c.rest;
    if (message) {
      // Every accepted case either has no payload or ends its payload with null, so absence here
      // confirms the last-wins rule for optionals too.
      EXPECT_EQ(message->payload(), std::nullopt) << c.rest;
    }
  }
}

TEST_F(CommandMessageFormat, SurvivesDeepNestingInsideAValidMessage) {
  // 2^20 = 1,048,576 nested brackets sit inside an ignored key and are properly closed. The
  // message must still decode, unlike the unclosed runs that were refused earlier.
  const std::size_t depth = 1 << 20;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const auto message = CommandMessage::decode(
      R"({"type":"ping","senderID":"T1","senderName":"N","timestamp":5,"extra":)" + nested + "}",
      classroom);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type(), CommandType::ping);
}

// A number too large for a double is malformed JSON and dropped silently; a large one that fits
// is a timestamp without a 64-bit slot, which only a classroom with a PIN cares about.
TEST_F(CommandMessageFormat, HugeNumbersAreJudgedByTheGateOrDroppedAsMalformed) {
  // Each message carries authTag "x", so with a PIN in force the gate judges the tag instead of
  // finding no tag at all.
  const auto withTimestamp = [](const char* timestamp) {
    return std::string(
               R"({"type":"lock","senderID":"T1","senderName":"N","authTag":"x","timestamp":)") +
           timestamp + "}";
  };
  // With no PIN, 1e308 still fits a double and is accepted unchanged, and so is a 30-digit
  // integer.
  const auto open = CommandMessage::decode(withTimestamp("1e308"), classroom);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->timestamp(), 1e308);
  EXPECT_TRUE(
      CommandMessage::decode(withTimestamp("-123456789012345678901234567890"), classroom));

  orvessa::test::DiagLogCapture log;
  // ±1e400 overflows a double, so it is malformed JSON and dropped without a log line.
  for (const char* timestamp : {"1e400", "-1e400"}) {
    EXPECT_EQ(CommandMessage::decode(withTimestamp(timestamp), classroom), std::nullopt);
  }
  EXPECT_TRUE(log.messages().empty());

  // Once the PIN "1234" is stored, the two timestamps that decoded before are refused by the gate
  // instead.
  classroom.store().writeText(orvessa::PreferenceKeys::classroomPIN, "1234");
  for (const char* timestamp : {"1e308", "-123456789012345678901234567890"}) {
    EXPECT_EQ(CommandMessage::decode(withTimestamp(timestamp), classroom), std::nullopt);
    classroom.clock().advance(std::chrono::seconds(1));  // past the spacing of repeated refusals
  }
  // Two logged refusals, one per timestamp, show that the one-second clock advance lets the second
  // refusal be logged too.
  EXPECT_EQ(log.count("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=N"), 2u);
}

TEST_F(CommandMessageFormat, InvalidUTF8InLocalFieldsIsReplacedNotThrown) {
  // Invalid UTF-8 in locally built fields must not stop encoding. The name comes back with U+FFFD,
  // encoded as EF BF BD, in place of the bad byte.
  const auto message = CommandMessage::withFields(CommandType::hello, "id", "bad \xff name",
                                                  "\xc3", 1.0, std::nullopt);
  const auto encoded = message.encoded();
  ASSERT_TRUE(encoded.has_value());
  const auto back = CommandMessage::decode(text(encoded), classroom);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->senderName(), "bad \xEF\xBF\xBD name");
}

TEST_F(CommandMessageFormat, DecodeAppliesTheClassroomGate) {
  orvessa::test::DiagLogCapture log;
  classroom.store().writeText(orvessa::PreferenceKeys::classroomPIN, "1234");
  // With a PIN stored, constructing the message signs it, so the signed lock decodes.
  const CommandMessage signedLock(classroom, CommandType::lock, "T1", "Teacher");
  EXPECT_TRUE(CommandMessage::decode(text(signedLock.encoded()), classroom).has_value());
  // The copy has the same fields and timestamp but no tag. Only the missing tag separates it, and
  // the refusal log names its type and senderName.
  const auto unsignedLock = CommandMessage::withFields(CommandType::lock, "T1", "Teacher",
                                                       std::nullopt, signedLock.timestamp(),
                                                       std::nullopt);
  EXPECT_EQ(CommandMessage::decode(text(unsignedLock.encoded()), classroom), std::nullopt);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Teacher"});
}

TEST_F(CommandMessageFormat, DecodeWithoutAContextUsesTheInstalledOne) {
  // The span overload of decode has no context argument, so this test relies on install() making
  // this classroom current.
  classroom.install();
  classroom.store().writeText(orvessa::PreferenceKeys::classroomPIN, "1234");
  const auto message = CommandMessage::hello(PeerNodeRole::teacher, "T1", "Teacher");
  const auto bytes = message.encoded().value();
  EXPECT_TRUE(CommandMessage::decode(std::span<const std::uint8_t>(bytes)).has_value());
  // After two minutes the same signed bytes are refused, so the gate also judges a message's age
  // against the clock.
  classroom.clock().advance(std::chrono::minutes(2));
  EXPECT_FALSE(CommandMessage::decode(std::span<const std::uint8_t>(bytes)).has_value());
}

TEST_F(CommandMessageFormat, SignsAtConstructionOnlyWhenAPINIsInForceAndKeepsAGivenTag) {
  // With no PIN in the store, construction leaves authTag absent.
  const CommandMessage open(classroom, CommandType::pong, "S1", "Student", "7");
  EXPECT_EQ(open.authTag(), std::nullopt);

  classroom.store().writeText(orvessa::PreferenceKeys::classroomPIN, "1234");
  const CommandMessage closed(classroom, CommandType::pong, "S1", "Student", "7", 800000000.25);
  // The tag is computed from type, senderID, payload, timestamp and PIN; senderName is not among
  // its inputs.
  EXPECT_EQ(closed.authTag(), ClassroomAuth::computeAuthTag(CommandType::pong, "S1", "7",
                                                            800000000.25, "1234"));
  // A tag given to the constructor is kept as is, even though a PIN is in force.
  const CommandMessage forwarded(classroom, CommandType::pong, "S1", "Student", "7", 1.0,
                                 "teacher's tag");
  EXPECT_EQ(forwarded.authTag(), "teacher's tag");
}

TEST_F(CommandMessageFormat, NamedConstructorsCarryTheRoleTextAndTheLoopRefusal) {
  classroom.install();
  // The hello payload is the role's text, and the timestamp is read from the installed clock.
  const auto hello = CommandMessage::hello(PeerNodeRole::relay, "R1", "Relay");
  EXPECT_EQ(hello.type(), CommandType::hello);
  EXPECT_EQ(hello.payload(), "relay");
  EXPECT_EQ(hello.senderID(), "R1");
  EXPECT_EQ(hello.timestamp(), classroom.clock().secondsSinceReferenceDate());
  EXPECT_EQ(CommandMessage::helloAck(PeerNodeRole::student, "S", "S").payload(), "student");

  const auto refusal = CommandMessage::loopRejectedAck("R1", "Relay");
  EXPECT_EQ(refusal.type(), CommandType::helloAck);
  EXPECT_EQ(refusal.payload(), "loop-rejected");
  EXPECT_TRUE(refusal.isLoopRejected());
  // isLoopRejected needs both the helloAck type and the exact payload text, so a hello or a
  // trailing space gives false.
  EXPECT_FALSE(CommandMessage(classroom, CommandType::hello, "R1", "Relay", "loop-rejected")
                   .isLoopRejected());
  EXPECT_FALSE(CommandMessage(classroom, CommandType::helloAck, "R1", "Relay", "loop-rejected ")
                   .isLoopRejected());
}

TEST_F(CommandMessageFormat, AnAudioLinkThatCannotPlayIsAnsweredWithItsReason) {
  classroom.install();
  // The reason follows the "audio-unavailable: " prefix in a helloAck payload.
  const auto answer = CommandMessage::audioUnavailableAck("S1", "Lab", "no audio device");
  EXPECT_EQ(answer.type(), CommandType::helloAck);
  EXPECT_EQ(answer.payload(), "audio-unavailable: no audio device");
  EXPECT_EQ(answer.audioUnavailableReason(), std::optional<std::string>("no audio device"));

  struct Case {
    CommandType type;
    std::optional<std::string> payload;
    std::optional<std::string> reason;
  };
  // The bare word and the word followed by ": " both yield an empty reason. A longer word, another
  // payload, no payload, or a hello type yields nullopt.
  for (const auto& c : std::vector<Case>{
           {CommandType::helloAck, "audio-unavailable", ""},
           {CommandType::helloAck, "audio-unavailable: ", ""},
           {CommandType::helloAck, "audio-unavailable-ish", std::nullopt},
           {CommandType::helloAck, "student", std::nullopt},
           {CommandType::helloAck, std::nullopt, std::nullopt},
           {CommandType::hello, "audio-unavailable: x", std::nullopt},
       }) {
    EXPECT_EQ(CommandMessage(classroom, c.type, "S1", "Lab", c.payload).audioUnavailableReason(),
              c.reason)
        << c.payload.value_or("(none)");
  }
}

TEST_F(CommandMessageFormat, ALockCommandIsAnsweredWithItsOutcome) {
  classroom.install();
  // The lock outcome travels after a "lock-result: " prefix in a helloAck payload.
  const auto answer =
      CommandMessage::lockResultAck("S1", "Lab", "partial: input not blocked (guard not installed)");
  EXPECT_EQ(answer.type(), CommandType::helloAck);
  EXPECT_EQ(answer.payload(), "lock-result: partial: input not blocked (guard not installed)");
  EXPECT_EQ(answer.lockResult(), "partial: input not blocked (guard not installed)");
  // The two prefixed readers do not overlap: each returns nullopt for the other's payload and for
  // a hello carrying the prefix.
  EXPECT_EQ(answer.audioUnavailableReason(), std::nullopt);
  EXPECT_EQ(CommandMessage::audioUnavailableAck("S1", "Lab", "x").lockResult(), std::nullopt);
  EXPECT_EQ(CommandMessage(classroom, CommandType::hello, "S1", "Lab", "lock-result: locked")
                .lockResult(),
            std::nullopt);
}

TEST_F(CommandMessageFormat, DeclaredRoleReadsWordsAndRegistrations) {
  // Every case is a hello with the same sender, so only the payload decides the declared role.
  const auto role = [&](std::optional<std::string> payload) {
    return RelayMessages::declaredRole(CommandMessage::withFields(
        CommandType::hello, "S1", "Student", std::move(payload), 0, std::nullopt));
  };
  // Plain role words are trimmed of surrounding whitespace, including the Unicode escapes below,
  // and matched without regard to case. Other words, such as "teachers", match nothing.
  EXPECT_EQ(role(" Teacher\n"), PeerNodeRole::teacher);
  EXPECT_EQ(role("RELAY"), PeerNodeRole::relay);
  EXPECT_EQ(role("\xE3\x80\x80student\xE2\x80\xA8"), PeerNodeRole::student);
  EXPECT_EQ(role(std::nullopt), std::nullopt);
  EXPECT_EQ(role(""), std::nullopt);
  EXPECT_EQ(role(" \n"), std::nullopt);
  EXPECT_EQ(role("audio"), std::nullopt);
  EXPECT_EQ(role("teachers"), std::nullopt);
  // A JSON registration, trimmed of spaces, gives its role. There the role is case-sensitive, and
  // a missing nodeName refuses the registration.
  EXPECT_EQ(role(R"( {"role":"relay","nodeID":"R9","nodeName":"Relay 9"} )"),
            PeerNodeRole::relay);
  EXPECT_EQ(role(R"({"role":"Relay","nodeID":"R9","nodeName":"Relay 9"})"), std::nullopt);
  EXPECT_EQ(role(R"({"role":"relay","nodeID":"R9"})"), std::nullopt);
}

}  // namespace
