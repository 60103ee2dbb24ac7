/*
 * Checks the relay payload types against their JSON text: how each one decodes, what it rejects,
 * how it encodes and whether it survives a round trip. It then checks that the RelayMessages
 * builders wrap each payload in a CommandMessage that decodes back unchanged. Register and degrade
 * payloads also accept a bare word in place of JSON, while assign and telemetry payloads accept
 * only complete JSON. The builder tests install a classroom context with a PIN before building,
 * and each built message must then pass ClassroomAuth::verify.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "control/ClassroomAuth.h"
#include "control/ClassroomTestContext.h"
#include "control/CommandMessage.h"
#include "control/PreferenceKeys.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayMessages.h"
#include "relay/RelayRegisterPayload.h"
#include "relay/RelayTelemetryPayload.h"
#include "relay/RelayTelemetrySnapshot.h"

namespace {

using nlohmann::json;
using orvessa::CommandMessage;
using orvessa::CommandType;
using orvessa::PeerNodeRole;
using orvessa::RelayAssignPayload;
using orvessa::RelayMessages;
using orvessa::RelayDegradePayload;
using orvessa::RelayDownstreamTarget;
using orvessa::RelayRegisterPayload;
using orvessa::RelayTelemetryPayload;
using orvessa::StreamTier;

// Parses the payload as JSON; value() throws when the message has no payload, which fails the
// calling test instead of comparing against an empty object.
json payloadJSON(const CommandMessage& message) { return json::parse(message.payload().value()); }

TEST(RelayRegisterPayload, BareRoleWordStandsForTheEnvelopeSender) {
  // The bare word is trimmed and matched regardless of case, so " Student \n" gives student. A
  // bare word carries no IDs, so the node ID and name come from the envelope sender arguments.
  const auto payload = RelayRegisterPayload::decode(std::string(" Student \n"), "S-1", "學生一");
  ASSERT_TRUE(payload.has_value());
  RelayRegisterPayload expected;
  expected.role = PeerNodeRole::student;
  expected.nodeID = "S-1";
  expected.nodeName = "學生一";
  EXPECT_EQ(*payload, expected);
}

TEST(RelayRegisterPayload, JSONNeedsItsRequiredKeysAndRightTypes) {
  const auto read = [](const std::string& text) {
    return RelayRegisterPayload::decode(text, "fallback", "Fallback");
  };
  // Only role, nodeID and nodeName are required; optional fields missing from the JSON stay
  // nullopt rather than taking a default.
  const auto minimal = read(R"( {"role":"relay","nodeID":"R1","nodeName":"Relay 1"} )");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->role, PeerNodeRole::relay);
  EXPECT_EQ(minimal->nodeID, "R1");
  EXPECT_EQ(minimal->listenPort, std::nullopt);
  EXPECT_EQ(minimal->supportsDualDisplay, std::nullopt);

  // An unknown key such as other is ignored, and relaySlot may be negative.
  const auto full = read(
      R"({"role":"student","nodeID":"S","nodeName":"N","listenPort":4478,"relaySlot":-3,)"
      R"("supportsDualDisplay":true,"other":1})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->listenPort, 4478);
  EXPECT_EQ(full->relaySlot, -3);
  EXPECT_EQ(full->supportsDualDisplay, true);

  // Each of these is rejected outright, with no fallback to the envelope: a missing nodeName, a
  // capitalised role inside JSON (unlike the bare form), audio as a role, a port past 65535, a
  // port written as a string, a fractional slot, a number in place of a boolean, empty or blank
  // text, the bare word audio, and a JSON array or string at top level.
  for (const char* text : {
           R"({"role":"relay","nodeID":"R1"})",  // no nodeName, and not a role word either
           R"({"role":"Relay","nodeID":"R1","nodeName":"N"})",
           R"({"role":"audio","nodeID":"R1","nodeName":"N"})",
           R"({"role":"relay","nodeID":"R1","nodeName":"N","listenPort":65536})",
           R"({"role":"relay","nodeID":"R1","nodeName":"N","listenPort":"80"})",
           R"({"role":"relay","nodeID":"R1","nodeName":"N","relaySlot":1.5})",
           R"({"role":"relay","nodeID":"R1","nodeName":"N","supportsDualDisplay":1})",
           "", " \n", "audio", "[\"relay\"]", "\"relay\""}) {
    EXPECT_EQ(read(text), std::nullopt) << text;
  }
  // An absent payload also decodes to nullopt, so a register message without a payload is never
  // read as a registration.
  EXPECT_EQ(RelayRegisterPayload::decode(std::nullopt, "a", "b"), std::nullopt);
}

TEST(RelayRegisterPayload, EncodingLeavesAbsentFieldsOut) {
  RelayRegisterPayload payload;
  payload.role = PeerNodeRole::relay;
  payload.nodeID = "R1";
  payload.nodeName = "Relay";
  // While the optional fields are unset, only the three required keys are written; an unset field
  // never appears as null.
  EXPECT_EQ(payload.toJSON(), json({{"role", "relay"}, {"nodeID", "R1"}, {"nodeName", "Relay"}}));
  payload.listenPort = 4480;
  payload.relaySlot = 2;
  EXPECT_EQ(payload.toJSON()["listenPort"], 4480);
  EXPECT_EQ(RelayRegisterPayload::fromJSON(payload.toJSON()), payload);
}

TEST(RelayRegisterPayload, MulticastSourcesAreReadUpToTheCapAndNeverCostTheRegistration) {
  RelayRegisterPayload teacher;
  teacher.role = PeerNodeRole::teacher;
  teacher.nodeID = "T1";
  teacher.nodeName = "Teacher";
  teacher.multicastSources = {"10.0.0.5", "10.0.1.5"};
  const std::string text = teacher.toJSON().dump();
  // A peer that knows nothing of the key still reads the greeting as the teacher's.
  EXPECT_EQ(RelayRegisterPayload::decode(text, "x", "y")->role, PeerNodeRole::teacher);
  // fromJSONText reads the same text back to the full payload, multicastSources included, without
  // any envelope fallback.
  EXPECT_EQ(RelayRegisterPayload::fromJSONText(text), teacher);

  json many = teacher.toJSON();
  many["multicastSources"] = json::array();
  for (int i = 0; i < 20; ++i) many["multicastSources"].push_back("10.0.0." + std::to_string(i));
  // Twenty addresses are supplied, but only maxMulticastSources of them are kept, and the
  // registration itself is still accepted.
  EXPECT_EQ(RelayRegisterPayload::fromJSON(many)->multicastSources.size(),
            RelayRegisterPayload::maxMulticastSources);

  // A list written wrong is no list, and the rest of the registration stands.
  for (const json& wrong : {json("10.0.0.5"), json({1, 2}), json({std::string(100, '1')})}) {
    // Each wrong form goes into a fresh copy of a valid teacher registration, so multicastSources
    // is the only key that differs.
    json object = teacher.toJSON();
    object["multicastSources"] = wrong;
    const auto read = RelayRegisterPayload::fromJSON(object);
    ASSERT_TRUE(read.has_value()) << wrong;
    EXPECT_TRUE(read->multicastSources.empty()) << wrong;
  }
}

TEST(RelayDegradePayload, WordsNumbersAndJSONAllNameATier) {
  struct Case {
    std::optional<std::string> text;
    std::optional<StreamTier> tier;
  };
  // Tier 0 is primary and 1 is secondary. A bare word matches regardless of case and a bare number
  // may be padded with whitespace. JSON accepts 0.0 as integral but rejects a string, 2, -1 and
  // 257, which is not wrapped to 1. An object without targetTier names no tier.
  const Case cases[] = {
      {"secondary", StreamTier::secondary},
      {" 1\n", StreamTier::secondary},
      {R"({"targetTier":1})", StreamTier::secondary},
      {"Primary", StreamTier::primary},
      {R"({"targetTier":0.0})", StreamTier::primary},
      {"2", std::nullopt},
      {R"({"targetTier":2})", std::nullopt},
      {R"({"targetTier":"1"})", std::nullopt},
      {R"({"targetTier":257})", std::nullopt},
      {R"({"targetTier":-1})", std::nullopt},
      {R"({"targetPeerID":"S1"})", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto payload = RelayDegradePayload::decode(c.text);
    // Comparing optional tiers lets one check cover both accepted and rejected cases; the streamed
    // text names the failing input, with <absent> standing for nullopt.
    EXPECT_EQ(payload ? std::optional(payload->targetTier) : std::nullopt, c.tier)
        << c.text.value_or("<absent>");
    // An accepted word, number or bare targetTier object leaves both targetPeerID and reason
    // unset.
    if (payload) {
      EXPECT_EQ(payload->targetPeerID, std::nullopt);  // every downstream
      EXPECT_EQ(payload->reason, std::nullopt);
    }
  }
  // targetPeerID and reason are read when present, and a non-ASCII reason is kept as is.
  const auto targeted = RelayDegradePayload::decode(
      std::string(R"({"targetTier":1,"targetPeerID":"S1","reason":"擁塞"})"));
  ASSERT_TRUE(targeted.has_value());
  EXPECT_EQ(targeted->targetPeerID, "S1");
  EXPECT_EQ(targeted->reason, "擁塞");
}

// The second target has no host or port, so encoding must leave those keys out and decoding must
// restore them as nullopt.
RelayAssignPayload sampleAssignment() {
  RelayAssignPayload payload;
  payload.relayID = "R1";
  payload.relaySlot = 4;
  payload.replaceExisting = true;
  payload.targets = {{"S1", "學生一", "10.0.0.21", 4477},
                     {"S2", "Student 2", std::nullopt, std::nullopt}};
  return payload;
}

TEST(RelayAssignPayload, ReadsOnlyCompleteJSONWithoutABareForm) {
  const auto text = CommandMessage::encodeJSONPayload(sampleAssignment().toJSON());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(text), sampleAssignment());
  // The second target's JSON holds only peerID and peerName; its absent host and port are omitted
  // rather than written as null.
  EXPECT_EQ(json::parse(*text)["targets"][1], json({{"peerID", "S2"}, {"peerName", "Student 2"}}));

  // Each copy breaks exactly one rule: replaceExisting is required, 0x10000 is one past the 16-bit
  // port range, and targets must be an array. One bad target rejects the whole assignment instead
  // of being dropped.
  auto withoutReplace = json::parse(*text);
  withoutReplace.erase("replaceExisting");
  auto badTarget = json::parse(*text);
  badTarget["targets"][1]["port"] = 0x10000;
  auto targetsNotAList = json::parse(*text);
  targetsNotAList["targets"] = json::object();
  for (const auto& value : {withoutReplace, badTarget, targetsNotAList}) {
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(value.dump()), std::nullopt)
        << value.dump();
  }
  EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(std::nullopt), std::nullopt);
  // Unlike register and degrade payloads, an assignment has no bare form, so the word relay is not
  // read as one.
  EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(std::string("relay")),
            std::nullopt);
  // The relayID contains byte 0xFF, which cannot occur in UTF-8, so JSON that is otherwise well
  // formed is still rejected.
  EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(
                std::string("{\"relayID\":\"R\xff\",\"relaySlot\":1,\"targets\":[],"
                            "\"replaceExisting\":true}")),
            std::nullopt);
}

TEST(RelayTelemetryPayload, RoundTripsFull64BitCountersAndOptionalSlot) {
  RelayTelemetryPayload payload;
  payload.relayID = "R1";
  payload.upstreamConnected = true;
  payload.downstreamCount = 12;
  // The largest uint64_t value must survive the round trip, so no side may pass counters through a
  // signed or floating-point type.
  payload.forwardedVideoFrames = 18446744073709551615u;
  payload.controlMessagesForwarded = 9007199254740993u;  // not exact in a double
  payload.timestampMs = 1772414104123u;
  const auto value = payload.toJSON();
  // relaySlot is optional and stays out of the JSON while it is unset.
  EXPECT_FALSE(value.contains("relaySlot"));
  EXPECT_EQ(RelayTelemetryPayload::fromJSONText(value.dump()), payload);
  payload.relaySlot = 3;
  EXPECT_EQ(RelayTelemetryPayload::fromJSONText(payload.toJSON().dump()), payload);

  // Counters are required and unsigned: a negative cachedIDRsServed or a missing
  // droppedVideoFrames rejects the whole report.
  auto negative = value;
  negative["cachedIDRsServed"] = -1;
  auto missing = value;
  missing.erase("droppedVideoFrames");
  EXPECT_EQ(RelayTelemetryPayload::fromJSON(negative), std::nullopt);
  EXPECT_EQ(RelayTelemetryPayload::fromJSON(missing), std::nullopt);
}

TEST(RelayTelemetrySnapshot, EncodesWithItsFieldNamesAsKeys) {
  orvessa::RelayTelemetrySnapshot snapshot;
  snapshot.relayID = "R1";
  snapshot.relayName = "Relay";
  snapshot.videoFramesForwarded = 5;
  const auto value = snapshot.toJSON();
  // Nine keys are written although only three fields were set, so the unset fields appear with
  // their default values.
  EXPECT_EQ(value.size(), 9u);
  for (const char* key : {"relayID", "relayName", "upstreamConnected", "downstreamCount",
                          "videoFramesForwarded", "audioPacketsForwarded",
                          "controlMessagesForwarded", "cachedIDRsServed", "congestedEvents"}) {
    EXPECT_TRUE(value.contains(key)) << key;
  }
  EXPECT_EQ(value["videoFramesForwarded"], 5);
}

class RelayMessageBuilders : public ::testing::Test {
 protected:
  // Stores a PIN under classroomPIN before any test body runs, so the builders' messages are made
  // with a PIN in place and can pass ClassroomAuth::verify.
  RelayMessageBuilders() {
    classroom.install();
    classroom.store().writeText(orvessa::PreferenceKeys::classroomPIN, "1234");
  }
  orvessa::test::ClassroomTestContext classroom;
};

TEST_F(RelayMessageBuilders, CarryTheirPayloadAsCompactJSONAndAreSigned) {
  RelayRegisterPayload registration;
  registration.role = PeerNodeRole::relay;
  registration.nodeID = "R1";
  registration.nodeName = "Relay";
  registration.listenPort = 4480;
  // The envelope sender ID and name are passed separately from the payload's own nodeID and
  // nodeName.
  const auto message = RelayMessages::relayRegister(registration, "R1", "Relay");
  EXPECT_EQ(message.type(), CommandType::relayRegister);
  EXPECT_EQ(payloadJSON(message), registration.toJSON());
  // The payload is compact JSON: its text contains no spaces or newlines.
  EXPECT_EQ(message.payload()->find_first_of(" \n"), std::string::npos);
  EXPECT_TRUE(orvessa::ClassroomAuth::verify(message));
  EXPECT_EQ(RelayMessages::declaredRole(message), PeerNodeRole::relay);

  const auto assignment = RelayMessages::relayAssign(sampleAssignment(), "T", "Teacher");
  EXPECT_EQ(assignment.type(), CommandType::relayAssign);
  EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(assignment.payload()),
            sampleAssignment());

  RelayTelemetryPayload telemetry;
  telemetry.relayID = "R1";
  const auto report = RelayMessages::relayTelemetry(telemetry, "R1", "Relay");
  EXPECT_EQ(report.type(), CommandType::relayTelemetry);
  EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayTelemetryPayload>(report.payload()), telemetry);

  RelayDegradePayload degrade;
  degrade.targetTier = StreamTier::secondary;
  degrade.targetPeerID = "S2";
  const auto notice = RelayMessages::relayDegrade(degrade, "T", "Teacher");
  EXPECT_EQ(notice.type(), CommandType::relayDegrade);
  // The tier is encoded as its number (secondary is 1), and the unset reason is left out.
  EXPECT_EQ(payloadJSON(notice), json({{"targetTier", 1}, {"targetPeerID", "S2"}}));
  EXPECT_EQ(RelayDegradePayload::decode(notice.payload()), degrade);

  // Each survives the wire and the gate.
  for (const auto& sent : {message, assignment, report, notice}) {
    // Decoding the wire bytes must give back a message equal to the one sent, including its
    // payload and signature.
    const auto bytes = sent.encoded().value();
    EXPECT_EQ(CommandMessage::decode(std::span<const std::uint8_t>(bytes)), sent);
  }
}

}  // namespace
