/*
 * Pins ClassroomAuth against fixed values shared with the teacher side: key derivation, HMAC tags
 * in Base64 and 30-second Unix time slots. It covers where the PIN and the TLS switch come from,
 * and how verify treats the slot window, the fields the tag covers and malformed tags. It also
 * covers the gate that refuses unsigned high-risk commands and logs refusals. The tests use
 * ClassroomTestContext, whose command-line arguments, preference store and settable clock stand in
 * for the app's, so each case builds a fresh context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "control/ClassroomAuth.h"
#include "control/ClassroomTestContext.h"
#include "control/CommandMessage.h"
#include "control/PreferenceKeys.h"
#include "support/DiagLogCapture.h"

namespace {

using orvessa::ClassroomAuth;
using orvessa::CommandMessage;
using orvessa::CommandType;
using orvessa::PreferenceValue;
using orvessa::test::ClassroomTestContext;
namespace PreferenceKeys = orvessa::PreferenceKeys;

// Writes each key byte as two lowercase hex digits; the 3-byte buffer holds the two digits and
// snprintf's terminator.
std::string hex(const ClassroomAuth::Key& key) {
  std::string text;
  char digits[3];
  for (const auto byte : key) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// value() throws if derivation yields nothing, which fails the calling test rather than comparing
// an empty key.
ClassroomAuth::Key keyFor(std::string_view pin) { return ClassroomAuth::derivedKeyData(pin).value(); }

// Seconds since 2001 of the given second within 30-second Unix slot `slot`.
double timestampInSlot(std::int64_t slot, double secondWithinSlot) {
  // Subtracting 978'307'200 turns Unix seconds into seconds since 2001; for slot 59276906 and
  // second 10 this gives 1778307190 − 978307200 = 799999990.
  return static_cast<double>(slot) * 30 + secondWithinSlot - 978'307'200.0;
}

void setNow(ClassroomTestContext& classroom, double secondsSinceReferenceDate) {
  classroom.clock().setWallTime(
      orvessa::Clock::wallTimeFromReferenceDate(secondsSinceReferenceDate));
}

// The values the teacher computes the same way; they pin down prefix, text layout, HMAC and
// Base64 together.
TEST(ClassroomAuthVectors, MatchTheTeacherSide) {
  // These exact strings must not change unless the teacher side changes in the same way, or the
  // two sides stop accepting each other's commands.
  EXPECT_EQ(ClassroomAuth::keyDerivationPrefix.size(), 21u);
  EXPECT_EQ(hex(keyFor("1234")),
            "4198107f6d4bb8aedf378b7becf05ca1de55f5de9c3a25b2f863a11b76dcb3e3");
  EXPECT_EQ(ClassroomAuth::authTag(CommandType::lock, "T1", std::nullopt, 57, keyFor("1234")),
            "G8t9C+rinQyLeGTnvyt5AqMATUrosUYJvNol3clKLEk=");
  // (800000000.25 + 978307200) / 30 = 59276906.67, floored to 59276906, the slot the fixture below
  // uses.
  EXPECT_EQ(ClassroomAuth::timeSlot(800000000.25), 59276906);
  EXPECT_EQ(ClassroomAuth::computeAuthTag(CommandType::ping, "teacher-1", "42", 800000000.25,
                                          "1234"),
            "ACXsF68n90jDm+N1ZM66vIMVdpSyj5rMMtWUyNTsx4g=");
  // A negative slot still yields a tag, so the slot enters the signed text as a signed number.
  EXPECT_EQ(ClassroomAuth::authTag(CommandType::lock, "T1", std::nullopt, -1, keyFor("1234")),
            "3Uw9Tmup/eWj2ZbVaHBHPBYVtp4WiB0UuL7uavXjVXg=");
}

TEST(ClassroomAuthSlots, CountThirtySecondsOfUnixTimeAndFloorBelowZero) {
  EXPECT_EQ(ClassroomAuth::timeSlot(-978'307'200.0), 0);        // 1970-01-01 00:00:00
  EXPECT_EQ(ClassroomAuth::timeSlot(-978'307'200.0 + 29.999), 0);
  EXPECT_EQ(ClassroomAuth::timeSlot(-978'307'200.0 + 30), 1);
  // Half a second before 1970 is slot −1, not 0: the division floors rather than truncating toward
  // zero.
  EXPECT_EQ(ClassroomAuth::timeSlot(-978'307'200.0 - 0.5), -1);  // just before 1970
  // Second 0 of 2001 lies in slot 978307200 / 30 = 32610240.
  EXPECT_EQ(ClassroomAuth::timeSlot(0), 978'307'200 / 30);
}

TEST(ClassroomAuthSlots, TimestampsWithoutAValidSlotHaveNoneAndNoTag) {
  // Infinities, NaN and values whose slot cannot fit 64 bits give no slot, and computeAuthTag then
  // gives no tag rather than failing.
  for (const double timestamp : {std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300,
                                 std::numeric_limits<double>::max()}) {
    EXPECT_EQ(ClassroomAuth::timeSlot(timestamp), std::nullopt) << timestamp;
    EXPECT_EQ(ClassroomAuth::computeAuthTag(CommandType::lock, "T1", std::nullopt, timestamp,
                                            "1234"),
              std::nullopt);
  }
  // The largest slots that still fit 64 bits exist.
  EXPECT_TRUE(ClassroomAuth::timeSlot(-2.7e20).has_value());
  // 2.7e20 / 30 = 9e18, just under the signed 64-bit limit of about 9.22e18.
  EXPECT_TRUE(ClassroomAuth::timeSlot(2.7e20).has_value());
}

TEST(ClassroomAuthPIN, CommandLineFirstThenPreferenceBothTrimmed) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  // A PIN from the command line wins over the stored one, both are trimmed, and a value that is
  // blank after trimming counts as absent.
  const Case cases[] = {
      {{"app"}, std::nullopt, std::nullopt},
      {{"app"}, "  5678\n", "5678"},
      {{"app", "--classroom-pin", " 1234\t"}, "5678", "1234"},
      // The option as the last argument is ignored; a blank value falls back to the store.
      {{"app", "--classroom-pin"}, "5678", "5678"},
      {{"app", "--classroom-pin", "  "}, "5678", "5678"},
      {{"app", "--classroom-pin", "\xE3\x80\x80" "9\xC2\xA0"}, std::nullopt, "9"},
      {{"app", "--classroom-pin", "1", "--classroom-pin", "2"}, std::nullopt, "1"},
      {{"app"}, " \n ", std::nullopt},
  };
  for (const auto& c : cases) {
    ClassroomTestContext classroom(c.arguments);
    if (c.stored) classroom.store().writeText(PreferenceKeys::classroomPIN, *c.stored);
    EXPECT_EQ(ClassroomAuth::classroomPIN(classroom), c.expected)
        << ::testing::PrintToString(c.arguments);
    // The feature is on exactly when a non-blank PIN is found.
    EXPECT_EQ(ClassroomAuth::isEnabled(classroom), c.expected.has_value());
  }
}

TEST(ClassroomAuthPIN, StoringTrimsAndABlankPINRemovesTheStoredOne) {
  ClassroomTestContext classroom;
  ClassroomAuth::setClassroomPIN(" 4321 \n", classroom);
  EXPECT_EQ(classroom.store().readText(PreferenceKeys::classroomPIN), "4321");
  // A blank PIN removes the stored value rather than storing an empty string; nullopt below does
  // the same.
  ClassroomAuth::setClassroomPIN("   ", classroom);
  EXPECT_FALSE(classroom.store().readValue(PreferenceKeys::classroomPIN).has_value());
  ClassroomAuth::setClassroomPIN("4321", classroom);
  ClassroomAuth::setClassroomPIN(std::nullopt, classroom);
  EXPECT_FALSE(ClassroomAuth::isEnabled(classroom));
}

TEST(ClassroomAuthTLS, FollowsThePINTheOptionsAndTheStoredSwitch) {
  struct Case {
    std::vector<std::string> arguments;
    bool pin;
    std::optional<PreferenceValue> stored;
    bool expected;
  };
  // Without a PIN TLS is always off; with one it is on unless switched off. An option on the
  // command line overrides the stored flag, and with both options given it ends up on.
  const Case cases[] = {
      {{"app", "--enable-tls"}, false, std::nullopt, false},  // never without a PIN
      {{"app"}, true, std::nullopt, true},                    // on by default
      {{"app", "--disable-tls"}, true, PreferenceValue::flag(true), false},
      {{"app", "--enable-tls"}, true, PreferenceValue::flag(false), true},
      {{"app", "--disable-tls", "--enable-tls"}, true, std::nullopt, true},
      {{"app"}, true, PreferenceValue::flag(false), false},
      {{"app"}, true, PreferenceValue::text("false"), true},  // not a flag: the default
  };
  for (const auto& c : cases) {
    ClassroomTestContext classroom(c.arguments);
    if (c.pin) classroom.store().writeText(PreferenceKeys::classroomPIN, "1234");
    if (c.stored) classroom.store().write(PreferenceKeys::transportTLS, *c.stored);
    EXPECT_EQ(ClassroomAuth::isTLSEnabled(classroom), c.expected)
        << ::testing::PrintToString(c.arguments) << " pin " << c.pin;
  }
}

TEST(ClassroomAuthTLS, WritingTheSwitchStoresAFlag) {
  ClassroomTestContext classroom;
  ClassroomAuth::setClassroomPIN("1234", classroom);
  ClassroomAuth::setTLSEnabled(false, classroom);
  // The switch is stored as a flag value, the form that the cases above honour.
  EXPECT_EQ(classroom.store().readValue(PreferenceKeys::transportTLS), PreferenceValue::flag(false));
  EXPECT_FALSE(ClassroomAuth::isTLSEnabled(classroom));
}

class ClassroomVerification : public ::testing::Test {
 protected:
  ClassroomVerification() {
    // Storing the PIN makes the CommandMessage constructor in signedAt sign with it, and verify
    // then demands a valid tag.
    classroom.store().writeText(PreferenceKeys::classroomPIN, "1234");
  }

  CommandMessage signedAt(double timestamp, std::optional<std::string> payload = "42") {
    return CommandMessage(classroom, CommandType::ping, "teacher-1", "Teacher", std::move(payload),
                          timestamp);
  }

  ClassroomTestContext classroom;
  // This is the slot that the vector test derives from 800000000.25.
  static constexpr std::int64_t slot = 59276906;
};

// Two slots away is inside the window, three is outside, in both directions; so every message
// less than 60 s from now verifies and none 90 s or more away does, wherever in its slot it was
// made.
TEST_F(ClassroomVerification, AcceptsTwoSlotsAwayAndRefusesThree) {
  struct Case {
    double secondWithinSlot;
    double secondsFromMessageToNow;
    bool expected;
  };
  // The slot distance from message to now decides: second 0 plus 59.999 s lands one slot later and
  // is accepted, second 29.999 plus 59.999 s lands two later and is accepted, and second 0 plus 90
  // s lands three later and is refused.
  const Case cases[] = {
      {0, 59.999, true},    {29.999, 59.999, true},  {0, -59.999, true},  {29.999, -59.999, true},
      {15, 2 * 30, true},   {15, -2 * 30, true},     {15, 3 * 30, false}, {15, -3 * 30, false},
      {0, 90, false},       {29.999, 90, false},     {0, -90, false},     {29.999, -90, false},
  };
  for (const auto& c : cases) {
    const double timestamp = timestampInSlot(slot, c.secondWithinSlot);
    const auto message = signedAt(timestamp);
    setNow(classroom, timestamp + c.secondsFromMessageToNow);
    EXPECT_EQ(ClassroomAuth::verify(message, classroom), c.expected)
        << "at " << c.secondWithinSlot << " s in its slot, now " << c.secondsFromMessageToNow
        << " s later";
  }
}

TEST_F(ClassroomVerification, AcceptsTagsOfTheNeighbouringSlotsOnly) {
  const double timestamp = timestampInSlot(slot, 10);
  setNow(classroom, timestamp);
  const auto key = keyFor("1234");
  // Now and the timestamp are both in the fixture slot, so only tags made for that slot or the
  // next one on either side verify.
  for (const auto& [tagSlot, expected] : std::vector<std::pair<std::int64_t, bool>>{
           {slot - 2, false}, {slot - 1, true}, {slot, true}, {slot + 1, true}, {slot + 2, false}}) {
    const auto tag = ClassroomAuth::authTag(CommandType::ping, "teacher-1", "42", tagSlot, key);
    const auto message = CommandMessage::withFields(CommandType::ping, "teacher-1", "Teacher",
                                                    "42", timestamp, tag);
    EXPECT_EQ(ClassroomAuth::verify(message, classroom), expected) << "tag of slot " << tagSlot;
  }
}

// The tag covers type, sender ID and payload text; not the sender's name, and an absent payload
// hashes like an empty one.
TEST_F(ClassroomVerification, TagCoversTypeSenderIDAndPayloadText) {
  const double timestamp = timestampInSlot(slot, 10);
  setNow(classroom, timestamp);
  // The payload is signed as an empty string so that the nullopt case below can show it hashes the
  // same.
  const auto original = signedAt(timestamp, "");
  const auto with = [&](CommandType type, std::string senderID, std::string senderName,
                        std::optional<std::string> payload) {
    return CommandMessage::withFields(type, std::move(senderID), std::move(senderName),
                                      std::move(payload), timestamp, original.authTag());
  };
  EXPECT_TRUE(ClassroomAuth::verify(original, classroom));
  // Changing only the sender name keeps the tag valid, because the name is not covered.
  EXPECT_TRUE(ClassroomAuth::verify(with(CommandType::ping, "teacher-1", "Someone else", ""),
                                    classroom));
  EXPECT_TRUE(ClassroomAuth::verify(with(CommandType::ping, "teacher-1", "Teacher", std::nullopt),
                                    classroom));
  // Changing the type, the sender ID or the payload text each breaks the tag.
  EXPECT_FALSE(ClassroomAuth::verify(with(CommandType::pong, "teacher-1", "Teacher", ""),
                                     classroom));
  EXPECT_FALSE(ClassroomAuth::verify(with(CommandType::ping, "teacher-2", "Teacher", ""),
                                     classroom));
  EXPECT_FALSE(ClassroomAuth::verify(with(CommandType::ping, "teacher-1", "Teacher", "x"),
                                     classroom));
}

TEST_F(ClassroomVerification, RefusesMissingEmptyForeignAndMalformedTags) {
  const double timestamp = timestampInSlot(slot, 10);
  setNow(classroom, timestamp);
  const auto good = signedAt(timestamp);
  const auto withTag = [&](std::optional<std::string> tag) {
    return CommandMessage::withFields(CommandType::ping, "teacher-1", "Teacher", "42", timestamp,
                                      std::move(tag));
  };
  EXPECT_TRUE(ClassroomAuth::verify(withTag(good.authTag()), classroom));
  EXPECT_FALSE(ClassroomAuth::verify(withTag(std::nullopt), classroom));
  EXPECT_FALSE(ClassroomAuth::verify(withTag(""), classroom));
  // A valid tag is 44 Base64 characters, so both 43 characters and 45 characters with an extra pad
  // must fail.
  EXPECT_FALSE(ClassroomAuth::verify(withTag(good.authTag()->substr(0, 43)), classroom));
  EXPECT_FALSE(ClassroomAuth::verify(withTag(*good.authTag() + "="), classroom));
  // A tag made with a different PIN is well-formed but must still fail.
  const auto otherPIN = ClassroomAuth::computeAuthTag(CommandType::ping, "teacher-1", "42",
                                                      timestamp, "9999");
  EXPECT_FALSE(ClassroomAuth::verify(withTag(otherPIN), classroom));
}

TEST_F(ClassroomVerification, TimestampsWithoutASlotFailInsteadOfAborting) {
  setNow(classroom, timestampInSlot(slot, 10));
  // A valid tag is reused with timestamps that have no slot, to check that verify returns false
  // instead of aborting.
  const auto tag = signedAt(timestampInSlot(slot, 10)).authTag();
  for (const double timestamp : {std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    const auto message = CommandMessage::withFields(CommandType::ping, "teacher-1", "Teacher",
                                                    "42", timestamp, tag);
    EXPECT_FALSE(ClassroomAuth::verify(message, classroom)) << timestamp;
  }
}

TEST(ClassroomAuthOpen, WithoutAPINEverythingVerifiesAndNothingIsSigned) {
  ClassroomTestContext classroom;
  // With no PIN the constructor adds no tag, and verify accepts any message, even one whose tag is
  // not Base64.
  const CommandMessage message(classroom, CommandType::lock, "T1", "Teacher");
  EXPECT_EQ(message.authTag(), std::nullopt);
  EXPECT_TRUE(ClassroomAuth::verify(message, classroom));
  const auto tagged = CommandMessage::withFields(CommandType::lock, "T1", "Teacher", std::nullopt,
                                                 0, "not a tag at all");
  EXPECT_TRUE(ClassroomAuth::verify(tagged, classroom));
}

TEST(ClassroomAuthGate, LogsEachRefusalOnceWithTheTypeAndSenderName) {
  orvessa::test::DiagLogCapture log;
  // Without a PIN, deleteAllFiles and setAdminPassword are refused while lock is admitted; with a
  // PIN an unsigned lock is refused and a signed wipe is admitted.
  ClassroomTestContext open;
  const auto wipe = CommandMessage::withFields(CommandType::deleteAllFiles, "T1", "老師 A",
                                               std::nullopt, 0, std::nullopt);
  const auto password = CommandMessage::withFields(CommandType::setAdminPassword, "T1", "老師 A",
                                                   "secret", 0, std::nullopt);
  const auto lock = CommandMessage::withFields(CommandType::lock, "T1", "老師 A", std::nullopt, 0,
                                               std::nullopt);
  EXPECT_FALSE(ClassroomAuth::admitsReceived(wipe, open));
  EXPECT_FALSE(ClassroomAuth::admitsReceived(password, open));
  EXPECT_TRUE(ClassroomAuth::admitsReceived(lock, open));

  ClassroomTestContext closed({"app", "--classroom-pin", "1234"});
  EXPECT_FALSE(ClassroomAuth::admitsReceived(lock, closed));
  const CommandMessage signedWipe(closed, CommandType::deleteAllFiles, "T1", "老師 A");
  EXPECT_TRUE(ClassroomAuth::admitsReceived(signedWipe, closed));

  // Exactly one line per refusal, in order, each naming the command type and the sender name, and
  // none for admitted messages.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "⚠️ 未設定教室 PIN，已拒絕高風險指令: deleteAllFiles from=老師 A",
                                "⚠️ 未設定教室 PIN，已拒絕高風險指令: setAdminPassword from=老師 A",
                                "⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=老師 A",
                            }));
}

TEST(ClassroomAuthGate, RepeatedRefusalsOfOneSenderWriteOneLineASecond) {
  orvessa::test::DiagLogCapture log;
  ClassroomTestContext classroom({"app", "--classroom-pin", "1234"});
  const auto forged = [](std::string name) {
    return CommandMessage::withFields(CommandType::lock, "T1", std::move(name), std::nullopt, 0,
                                      "forged");
  };
  // Fifty refusals from one sender within a second log once, and a second sender gets its own
  // line.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(ClassroomAuth::admitsReceived(forged("A"), classroom));
  EXPECT_FALSE(ClassroomAuth::admitsReceived(forged("B"), classroom));
  classroom.clock().advance(std::chrono::milliseconds(999));
  // 999 ms later the refusal is still not logged again; one more millisecond makes a full second
  // and logs the second line for A.
  EXPECT_FALSE(ClassroomAuth::admitsReceived(forged("A"), classroom));
  classroom.clock().advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(ClassroomAuth::admitsReceived(forged("A"), classroom));
  EXPECT_EQ(log.count("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=A"), 2u);
  EXPECT_EQ(log.count("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=B"), 1u);
}

TEST(ClassroomAuthGate, ASenderNameCannotForgeALogLine) {
  orvessa::test::DiagLogCapture log;
  ClassroomTestContext classroom({"app", "--classroom-pin", "1234"});
  // The sender name carries a newline, a fake log line, an escape sequence and 5000 more
  // characters.
  const auto forged = CommandMessage::withFields(
      CommandType::lock, "T1", "x\n12:00:00.000 已接收教師端下發的管理員密碼\x1b[2J" + std::string(5000, 'y'),
      std::nullopt, 0, "forged");
  EXPECT_FALSE(ClassroomAuth::admitsReceived(forged, classroom));
  ASSERT_EQ(log.messages().size(), 1u);
  const auto line = log.messages()[0];
  // The logged line must contain no newline and no escape character, and it must stay under 400
  // bytes, so the name is cleaned and shortened.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_LT(line.size(), 400u);
}

TEST(ClassroomAuthGate, NeverLogsThePINOrTheKey) {
  orvessa::test::DiagLogCapture log;
  const std::string pin = "8642-secret";
  ClassroomTestContext classroom({"app", "--classroom-pin", pin});
  const auto key = keyFor(pin);
  const auto forged = CommandMessage::withFields(CommandType::lock, "T1", "Teacher", std::nullopt,
                                                 0, "forged");
  // An hour old is far outside the slot window, so this properly signed message is refused for its
  // time, not its tag.
  const auto late = CommandMessage(classroom, CommandType::lock, "T1", "Teacher", std::nullopt,
                                   classroom.clock().secondsSinceReferenceDate() - 3600);
  EXPECT_FALSE(ClassroomAuth::admitsReceived(forged, classroom));
  classroom.clock().advance(std::chrono::seconds(1));  // past the spacing of repeated refusals
  EXPECT_FALSE(ClassroomAuth::admitsReceived(late, classroom));
  EXPECT_EQ(log.messages().size(), 2u);
  EXPECT_FALSE(log.mentions(pin));
  EXPECT_FALSE(log.mentions(hex(key)));
  // Checks for the first 8 raw key bytes as well as the hex form, so the key does not reach the
  // log in either form.
  EXPECT_FALSE(log.mentions(std::string(reinterpret_cast<const char*>(key.data()), 8)));
}

}  // namespace
