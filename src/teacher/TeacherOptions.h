#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/CommandType.h"
#include "control/StreamTier.h"
#include "multicast/MulticastProbeStats.h"
#include "relay/RelayDownstreamTarget.h"
#include "teacher/TargetAddress.h"
#include "teacher/TeacherCommand.h"

namespace orvessa {

// One run of orvessa-teacher as its command line asks for it. Only the fields of the chosen
// subcommand mean anything.
struct TeacherOptions {
  TeacherCommand command = TeacherCommand::send;

  // The classroom, exactly as a student takes it: the PIN signs every message and, with TLS on
  // (the default when a PIN is given), keys the link.
  std::optional<std::string> classroomPIN;
  std::optional<bool> tls;
  // The sender's identity in every message; the ID defaults to "teacher-{host name}".
  std::optional<std::string> senderID;
  std::string senderName = "orvessa-teacher";
  std::chrono::milliseconds timeout{5000};
  // How long `discover` (and the target "all") browses.
  std::chrono::milliseconds discoveryWait{3000};

  // Where to connect; `allDiscovered` means every node DNS-SD finds.
  std::vector<TargetAddress> targets;
  bool allDiscovered = false;

  // send
  CommandType type = CommandType::ping;
  std::optional<std::string> payload;
  bool payloadFromStandardInput = false;

  // stream, audio
  std::filesystem::path file;
  // None: the rate the clip declares in its timing information, or `fallbackFPS` when it
  // declares none (or none a stream could be paced at, above `highestFPS`).
  std::optional<double> fps;
  static constexpr double fallbackFPS = 30;
  static constexpr double highestFPS = 240;
  std::optional<StreamTier> tier;
  bool multicast = false;
  // With a PIN, multicast is signed (a "streamStart" naming the stream, a tag on every datagram);
  // this sends it plain, for students that do not know signed streams.
  bool unsignedMulticast = false;
  double lossPercent = 0;
  int repeat = 1;  // 0: until interrupted
  bool legacyAudio = false;
  std::optional<std::string> group;
  std::optional<std::string> interfaceIP;

  // stream --live: decode the clip and encode it again as it plays, like a shared screen
  bool live = false;
  // The live encoder: a keyframe at least this often (and whenever a student asks, within the
  // spacing of `KeyframeRequestLimiter`), and a cap on the bit rate.
  double keyframeIntervalSeconds = 2;
  double maxMegabitsPerSecond = 6;
  bool encoderOptionGiven = false;
  // The live encoder's output decoded here as a student decodes it, and each picture's checksum
  // sent in its frame, so a student tells a damaged picture from a good one (trials).
  bool pictureChecksums = false;

  // share: the X11 display to capture (none: $DISPLAY); the rate is `fps` (default
  // `fallbackFPS`) and it runs for `seconds` when `secondsGiven`, else until interrupted.
  std::optional<std::string> display;
  bool secondsGiven = false;

  // probe (and share, for how long)
  double rate = 100;
  double seconds = 10;
  int probePayloadSize = static_cast<int>(MulticastProbeStats::defaultPayloadSize);

  // relay-assign
  std::optional<std::string> relayID;
  std::int64_t relaySlot = 0;
  std::vector<RelayDownstreamTarget> assignTargets;
  bool replaceExisting = false;

  // relay-degrade
  StreamTier degradeTier = StreamTier::secondary;
  std::optional<std::string> peerID;
  std::optional<std::string> reason;

  // The argument list a classroom context reads the PIN and the TLS switch from.
  std::vector<std::string> classroomArguments() const;
};

}  // namespace orvessa
