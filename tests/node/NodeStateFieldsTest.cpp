/*
 * Checks `NodeStateFields`, which maps a `NodeState` to flat "node."-prefixed string fields and
 * back, and lists the fields that differ between two states. `everyFieldSet` moves every field
 * away from its initial value using awkward text and edge numbers. `throughTheChannel` carries a
 * state through an encoded and decoded `AgentControlMessage` of kind `state`, so the round trip
 * includes the wire format. The tests cover the round trip, the key names, values that cannot be
 * read, and the changed-field list.
 */
#include "node/NodeStateFields.h"

#include <gtest/gtest.h>

#include <string>

#include "packets/AgentControlMessage.h"

namespace orvessa::test {
namespace {

using namespace std::string_literals;

// Text a peer's name or a log line may hold: line breaks, quotes, a backslash, a NUL, JSON and
// key syntax, and the window's own Chinese.
const std::string oddText = "教師 \"A\"\n\\n = {\"node.x\": 1}\t\0end"s;

// Every field away from its initial value.
NodeState everyFieldSet() {
  // Each value is one a careless encoder would damage: text with a NUL and quotes, extremes of the
  // number ranges, and an empty-but-present string.
  NodeState state;
  state.deviceName = oddText;
  state.deviceID = "sim-Lab-07";
  state.isLocked = true;
  state.isBroadcasting = true;
  state.connectionCount = 3;
  state.audioProblem = "no device";
  state.refusedCommandWarning = oddText;
  state.currentWiFiName = "Classroom 5G";
  state.localIP = "10.0.0.7";
  state.isRelayMode = true;
  state.isRelayDualDisplay = true;
  // The video count is the largest 64-bit unsigned value, and one downstream name is empty, so
  // neither the number nor the list may be trimmed.
  state.relay = RelayStatus{.hasUpstreamConnection = true,
                            .upstreamTeacherName = oddText,
                            .downstreamCount = 2,
                            .downstreamNames = {"Lab-01", oddText, ""},
                            .forwardedVideoCount = 18446744073709551615ull,
                            .forwardedAudioCount = 42,
                            .cachedIDRCount = 2};
  state.activeStreamTier = StreamTier::secondary;
  // The top of the port range.
  state.listeningPort = 65535;
  state.canCheckUpdate = true;
  state.isCheckingUpdate = true;
  state.updateCheckStatusText = "";  // present but empty is not absent
  state.isDownloadingUpdate = true;
  // 0.1 + 0.2 is not exactly 0.3 in binary floating point, so a field written with too few digits
  // would read back as a different double.
  state.updateDownloadProgress = 0.1 + 0.2;  // not a short decimal
  state.stagedUpdateAppURL = "/var/lib/orvessa/staged/orvessa.deb";
  state.updateAvailable = UpdateInfo{.version = "v9.0.0",
                                     .url = "http://127.0.0.1/dl",
                                     .pageURL = "http://127.0.0.1/page",
                                     .isRelease = false,
                                     .size = 123456789};
  state.hasAdminPassword = true;
  state.adminPasswordRecordLost = true;
  state.hasClassroomPIN = true;
  state.pinSearchEstimate = oddText;
  state.isTLSEnabled = true;
  state.multicastGroup = "239.1";
  state.startAtLogin = true;
  state.updateChannel = UpdateChannel::preview;
  return state;
}

NodeState throughTheChannel(const NodeState& state) {
  // Encodes the fields into the message body, so the round trip goes through the same bytes a peer
  // would send.
  const Bytes body = AgentControlMessage(AgentControlMessage::Kind::state,
                                         NodeStateFields::fields(state))
                         .encoded();
  const auto decoded = AgentControlMessage::decode(body);
  EXPECT_TRUE(decoded.has_value());
  // A decode failure is recorded by the `EXPECT_TRUE` and yields a default state, which then fails
  // the equality check in the caller.
  return decoded ? NodeStateFields::state(decoded->fields) : NodeState{};
}

TEST(NodeStateFieldsTest, EveryFieldCrossesTheChannelUnchanged) {
  const NodeState state = everyFieldSet();
  // Without this, a default fixture would pass the round trip trivially.
  ASSERT_NE(state, NodeState{});
  EXPECT_EQ(throughTheChannel(state), state);
  // Each field set above is one that the table writes: none was left at its initial value.
  EXPECT_EQ(NodeStateFields::changedFields(NodeState{}, state).size(),
            NodeStateFields::fields(state).size());
  // A default state must also come back unchanged, so absent optional fields stay absent rather
  // than being read as empty values.
  EXPECT_EQ(throughTheChannel(NodeState{}), NodeState{});
}

TEST(NodeStateFieldsTest, KeysAreTheFieldNamesUnderNodeAndAnAbsentOptionalHasNone) {
  const auto fields = NodeStateFields::fields(NodeState{});
  // `rfind` with start position 0 matches only at the beginning, so this checks that every key has
  // the "node." prefix.
  for (const auto& [key, value] : fields) EXPECT_EQ(key.rfind("node.", 0), 0u) << key;
  EXPECT_EQ(fields.at("node.isRelayMode"), "false");
  EXPECT_EQ(fields.at("node.listeningPort"), "0");
  // Empty optionals write no key at all, not an empty value.
  EXPECT_FALSE(fields.contains("node.upstreamTeacherName"));
  EXPECT_FALSE(fields.contains("node.updateAvailable"));
  EXPECT_FALSE(fields.contains("node.updateChannel"));
  EXPECT_EQ(NodeStateFields::fields(everyFieldSet()).at("node.activeStreamTier"), "secondary");
}

TEST(NodeStateFieldsTest, WhatCannotBeReadLeavesItsFieldAtTheInitialValueAndTheRestIsRead) {
  // Each bad value fails a different rule: "3x" has trailing text, "65536" is beyond the port
  // range, "yes" is not a boolean, the list holds a number, "not json" does not parse, "nightly"
  // is no channel, and "-1" is negative for a count. Unknown keys and keys without the "node."
  // prefix are ignored, so only the device name is read.
  const NodeState read = NodeStateFields::state({
      {"node.connectionCount", "3x"},
      {"node.listeningPort", "65536"},
      {"node.isLocked", "yes"},
      {"node.relayDownstreamNames", "[\"a\", 1]"},
      {"node.updateAvailable", "not json"},
      {"node.updateChannel", "nightly"},
      {"node.relayForwardedVideoCount", "-1"},
      {"node.deviceName", "Lab-07"},
      {"node.somethingNewer", "ignored"},
      {"locked", "true"},
  });
  NodeState expected;
  expected.deviceName = "Lab-07";
  EXPECT_EQ(read, expected);
}

TEST(NodeStateFieldsTest, ChangedFieldsNameOnlyWhatDiffers) {
  NodeState before = everyFieldSet();
  NodeState after = before;
  // Three fields change: a plain flag, one element of a list, and an optional that is cleared.
  after.isLocked = false;
  after.relay.downstreamNames.pop_back();
  after.updateAvailable.reset();
  using Names = std::vector<std::string_view>;
  // Names come without the "node." prefix and in this order; identical states give no names.
  EXPECT_EQ(NodeStateFields::changedFields(before, after),
            (Names{"isLocked", "relayDownstreamNames", "updateAvailable"}));
  EXPECT_TRUE(NodeStateFields::changedFields(after, after).empty());
}

}  // namespace
}  // namespace orvessa::test
