/*
 * Parses the teacher tool's command line into a `TeacherCommandLine`: an outcome (run, help,
 * version or usage error), the subcommand, and a filled-in `TeacherOptions`. The options are data
 * in a single table. Each entry gives the option's name, whether it takes a value, which
 * subcommands accept it, and a handler that checks and stores the value. `parse` makes two passes
 * over the arguments: the first finds the subcommand and any help or version request. The second
 * applies the options against that subcommand and collects positionals, which a per-command step
 * turns into targets, a file, a type or a tier.
 */
#include "teacher/TeacherCommandLine.h"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

#include "control/TextTrimming.h"
#include "multicast/MulticastGroup.h"
#include "multicast/MulticastTransport.h"

namespace orvessa {

namespace {

using Outcome = TeacherCommandLine::Outcome;

// Appended last by both `generalHelp` and `help`, so every help page ends with it.
constexpr const char* commonOptionsHelp = R"(Classroom options (any command, before or after it):
  --classroom-pin PIN      sign every message with the classroom PIN; with TLS on (the default
                           when a PIN is given) the link is encrypted with the PIN's key
  --tls, --enable-tls      use TLS with the PIN's key (needs --classroom-pin)
  --no-tls, --disable-tls  plain WebSocket even with a PIN
  --id ID                  sender ID in every message (default teacher-HOSTNAME)
  --name NAME              sender name in every message (default orvessa-teacher)
  --timeout SECONDS        how long to wait for a connection or a reply (default 5)
  --wait SECONDS           how long the target "all" browses DNS-SD (default 3)
  -h, --help               show help and exit

TARGETS: HOST[:PORT] or [IPV6][:PORT] (port 4477 by default), several separated by commas, or
"all" for every student and relay found with DNS-SD.
)";

// Shown for --help when no known subcommand was found.
constexpr const char* generalHelpText = R"(Usage: orvessa-teacher [OPTIONS] COMMAND [ARGS...]

A command-line teacher for Orvessa classrooms: sends commands, streams video and sound, and
measures multicast reception, speaking the students' wire formats.

Commands:
  discover                       list the classroom nodes found with DNS-SD
  send TARGETS TYPE [PAYLOAD]    send one control message and print the replies
  stream TARGETS FILE.h264       stream an H.264 elementary stream (Annex-B)
  share TARGETS                  share this computer's X11 screen, encoded as it changes
  audio TARGETS FILE.wav         play a WAV file (16-bit or float PCM)
  probe TARGETS                  measure multicast reception on the students
  relay-assign TARGETS           tell a relay (or a student) which students to serve
  relay-degrade TARGETS TIER     switch the stream tier of a relay's students

Run "orvessa-teacher COMMAND --help" for a command's own options.

Progress goes to standard error, results to standard output. Exit status: 0 when every target
did what was asked, 1 when something failed, 2 for a usage error. The details the links and the
multicast sender log are kept in $XDG_STATE_HOME/orvessa/orvessa-teacher-diag.log
(~/.local/state/orvessa/ by default), apart from the student's log.

)";

// Each command's own page, chosen in `help`. These option lists are written by hand and are not
// generated from `optionTable`.
constexpr const char* discoverHelp = R"(Usage: orvessa-teacher discover [--wait SECONDS]

Browses DNS-SD for "_classroom-ctrl._tcp" in "local." for --wait seconds (default 3) and prints
one line per node: ROLE ID ADDRESS PORT NAME.

)";

constexpr const char* sendHelp = R"(Usage: orvessa-teacher send TARGETS TYPE [PAYLOAD]

Connects to each target, greets it, sends one control message of TYPE and prints the replies
(helloAck to hello, pong to ping with its round-trip time, wipeResult to deleteAllFiles, and
the lock's outcome to lock: "locked", or "partial: ..." / "refused: ..." with the reason, which
ends with status 1).
A PAYLOAD of "-" is read from standard input (one line), which keeps a password off the
command line.

Types: hello helloAck lock unlock shutdown restart launchApp deleteAllFiles wipeResult
setAdminPassword setBrightness streamStart streamFrame streamStop switchDisplay
requestKeyframe relayRegister relayAssign relayTelemetry relayDegrade multicastProbeStart
multicastProbeReport multicastProbeStop ping pong

Payloads: launchApp takes an application ID, setBrightness a level from 0.0 to 1.0,
setAdminPassword the new password, switchDisplay free text, relayAssign and relayDegrade their
JSON (or use the relay-assign and relay-degrade commands). deleteAllFiles and setAdminPassword
need --classroom-pin: students refuse them without one.

Examples:
  orvessa-teacher send 127.0.0.1:4477 lock
  orvessa-teacher send 10.0.0.21,10.0.0.22 setBrightness 0.7
  orvessa-teacher send all ping

)";

constexpr const char* streamHelp = R"(Usage: orvessa-teacher stream TARGETS FILE.h264 [OPTIONS]

Streams an H.264 elementary stream in Annex-B form (what "ffmpeg ... -f h264 FILE" writes) to
the targets: streamStart, one "FZHV" frame record per picture paced at the clip's own frame
rate (from the timing information in its sequence parameter set) or at --fps, streamStop. A
student's keyframe request is answered by sending the last keyframe again (with --live, by a new
one). Ctrl-C stops the stream cleanly.

Options:
  --fps RATE          frames per second (default: the clip's own rate, or 30 when it has none)
  --tier TIER         wrap each frame in the tiered packet of TIER (primary or secondary)
  --multicast         send the frames to the multicast group on port 7100 instead of the link;
                      with --classroom-pin every datagram carries a tag of the PIN's key, and
                      the students take no picture from anyone without the PIN
  --unsigned-multicast
                      with --multicast and a PIN: send untagged datagrams and a plain
                      "multicast" start, for students that do not know signed streams (they
                      show nothing of a signed one); anyone on the network can then add
                      pictures of their own
  --loss PERCENT      with --multicast: drop that share of datagrams at random (demonstrations)
  --repeat TIMES      play the clip TIMES times (default 1; 0 plays until interrupted)
  --group ADDRESS     multicast group (default 239.255.42.99)
  --interface ADDRESS local IPv4 address of the interface to send multicast from
  --live              decode the clip and encode it again as it plays (libx264, zero latency,
                      no B-frames), as a shared screen is sent: a keyframe request is answered
                      by a fresh keyframe, at most one every 250 ms for the whole stream
  --keyframe-interval SECONDS
                      with --live: a keyframe at least this often (default 2)
  --max-bitrate MBITS with --live: cap on the bit rate in Mbit/s (default 6)
  --picture-checksums with --live: decode each encoded frame here as a student does and send the
                      picture's checksum in the frame; students then count the pictures they
                      show that differ from it (damagedPictures in their statistics)

Example:
  ffmpeg -f lavfi -i testsrc=size=640x360:rate=30 -t 10 -c:v libx264 -g 30 -bf 0 -f h264 clip.h264
  orvessa-teacher stream 127.0.0.1:4477 clip.h264

)";

constexpr const char* shareHelp = R"(Usage: orvessa-teacher share TARGETS [OPTIONS]

Shares the screen of an X11 display (DISPLAY, or --display) with the targets: streamStart, then
the whole screen captured through shared memory (MIT-SHM) at --fps pictures a second, encoded
with libx264 (zero latency, no B-frames) and sent as "FZHV" frame records, then streamStop on
Ctrl-C or after --seconds. A student's keyframe request is answered by a fresh keyframe, at most
one every 250 ms for the whole stream. Every 5 seconds it says the rate it reaches, the Mbit/s
it sends and the keyframe requests it had. A Wayland desktop cannot be captured this way: that
needs the desktop portal, which this version does not do.

Options:
  --display NAME      the X11 display to capture (default: $DISPLAY)
  --fps RATE          pictures per second (default 30)
  --seconds SECONDS   share for this long (default: until interrupted)
  --keyframe-interval SECONDS
                      a keyframe at least this often (default 2)
  --max-bitrate MBITS cap on the bit rate in Mbit/s (default 6)
  --picture-checksums decode each encoded frame here as a student does and send the picture's
                      checksum in the frame (students count damagedPictures against it)
  --tier TIER         wrap each frame in the tiered packet of TIER (primary or secondary)
  --multicast         send to the multicast group on port 7100 instead of the link (signed
                      with --classroom-pin, as for stream)
  --unsigned-multicast
                      with --multicast and a PIN: untagged datagrams, as for stream
  --loss PERCENT      with --multicast: drop that share of datagrams at random (demonstrations)
  --group ADDRESS     multicast group (default 239.255.42.99)
  --interface ADDRESS local IPv4 address of the interface to send multicast from

Example:
  orvessa-teacher share 10.0.0.21,10.0.0.22 --fps 15 --max-bitrate 4

)";

constexpr const char* audioHelp = R"(Usage: orvessa-teacher audio TARGETS FILE.wav [OPTIONS]

Plays a WAV file (16-bit integer or 32-bit float PCM, any rate and channel count) on the
targets in 10 ms chunks, in real time, as timestamped "APAU" packets over an audio side link.

Options:
  --legacy            send "FZAU" packets (PCM with a format header) instead
  --multicast         send to the multicast group on port 7200 (streamStart "multicast" first);
                      with --classroom-pin the datagrams carry a tag of the PIN's key
  --unsigned-multicast
                      with --multicast and a PIN: untagged datagrams, for students that do not
                      know signed streams; anyone on the network can then add sound
  --repeat TIMES      play the file TIMES times (default 1; 0 plays until interrupted)
  --group ADDRESS     multicast group (default 239.255.42.99)
  --interface ADDRESS local IPv4 address of the interface to send multicast from

)";

constexpr const char* probeHelp = R"(Usage: orvessa-teacher probe TARGETS [OPTIONS]

Asks the targets to count multicast probe datagrams (multicastProbeStart), sends numbered
"FZMP" datagrams to the group on port 7000, prints every report the students send back
(packets, Mbit/s and loss, every 5 seconds), then multicastProbeStop.

Options:
  --rate RATE         datagrams per second (default 100)
  --seconds SECONDS   how long to send (default 10)
  --size BYTES        zero bytes after the 18-byte header (default 1454, at most 1454)
  --group ADDRESS     multicast group (default 239.255.42.99)
  --interface ADDRESS local IPv4 address of the interface to send multicast from

)";

constexpr const char* relayAssignHelp = R"(Usage: orvessa-teacher relay-assign TARGETS --student STUDENT... [OPTIONS]

Sends relayAssign: the target (a relay, or a student) connects to the students it is given.

Options:
  --student STUDENT   a student to serve, as ID[=NAME][@HOST:PORT]; repeat for several
  --relay-id ID       the relay's node ID (default: the ID the target greets with)
  --slot SLOT         the relay's slot number (default 0)
  --replace           drop the relay's other downstream links

Example:
  orvessa-teacher relay-assign 10.0.0.5 --student sim-Lab-02@10.0.0.22:4477

)";

constexpr const char* relayDegradeHelp = R"(Usage: orvessa-teacher relay-degrade TARGETS TIER [OPTIONS]

Sends relayDegrade: switch to stream tier TIER (primary or secondary, or 0 or 1).

Options:
  --peer ID           only this downstream student (default: every downstream)
  --reason TEXT       free text carried along

)";

// The control messages whose payload the student needs: without one it does nothing at all.
bool needsPayload(CommandType type) {
  // Used once TYPE is known: a listed type without a third positional is a usage error. A payload
  // given to any other type is still accepted and stored.
  switch (type) {
    case CommandType::launchApp:
    case CommandType::setAdminPassword:
    case CommandType::setBrightness:
    case CommandType::switchDisplay:
    case CommandType::relayAssign:
    case CommandType::relayDegrade:
      return true;
    default:
      return false;
  }
}

// The whole text must be the number, so "5s" or " 5" fail, and `from_chars` takes no leading '+'.
// NaN and the infinities are refused even when spelled out.
std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Same strictness for whole numbers; a value beyond the int64 range gives result_out_of_range and
// so none.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An exact raw value wins; otherwise the first type whose raw value matches ignoring ASCII case,
// e.g. "PING".
std::optional<CommandType> commandTypeFromUserText(std::string_view text) {
  if (auto exact = commandTypeFromRawValue(text)) return exact;
  // Forgive capitals: "setbrightness" means setBrightness.
  const std::string lowered = TextTrimming::asciiLowercased(text);
  for (const CommandType type : allCommandTypes) {
    if (TextTrimming::asciiLowercased(rawValue(type)) == lowered) return type;
  }
  return std::nullopt;
}

// "ID[=NAME][@HOST:PORT]".
std::optional<RelayDownstreamTarget> parseStudent(std::string_view text) {
  RelayDownstreamTarget target;
  const auto at = text.rfind('@');
  std::string_view identity = text.substr(0, at);
  if (at != std::string_view::npos) {
    // The address follows the same rules as TARGETS, so "host" alone gets the default port and
    // "[::1]:5000" is accepted.
    const auto address = TargetAddress::parse(text.substr(at + 1));
    if (!address) return std::nullopt;
    target.host = address->host;
    target.port = address->port;
  }
  const auto equals = identity.find('=');
  // Only the ID is trimmed. The NAME after the first '=' is kept as typed, and without an '=' the
  // name is the ID.
  target.peerID = std::string(TextTrimming::trimmedWhitespaceAndNewlines(identity.substr(0, equals)));
  target.peerName = equals == std::string_view::npos
                        ? target.peerID
                        : std::string(identity.substr(equals + 1));
  // An empty or blank ID, as in "=Name@host", is refused.
  if (target.peerID.empty()) return std::nullopt;
  return target;
}

// Which subcommands an option belongs to; `all` for the classroom options.
enum CommandMask : unsigned {
  // Each bit is 1 shifted left by the subcommand's enumerator value, as in `bitOf`: discover is 0
  // and share is 7. The bits therefore follow `TeacherCommand`'s declaration order.
  discoverBit = 1u << 0,
  sendBit = 1u << 1,
  streamBit = 1u << 2,
  audioBit = 1u << 3,
  probeBit = 1u << 4,
  relayAssignBit = 1u << 5,
  relayDegradeBit = 1u << 6,
  shareBit = 1u << 7,
  // All eight subcommand bits, for the classroom options.
  allCommands = 0xFF,
};

// E.g. stream, value 2, gives 4, which is `streamBit`.
unsigned bitOf(TeacherCommand command) { return 1u << static_cast<unsigned>(command); }

// A handler returns what is wrong with the value, or nothing.
using OptionHandler = std::function<std::optional<std::string>(TeacherOptions&, std::string_view)>;

// One row of the option table. `commands` is a mask of subcommand bits, and `apply` returns an
// error text or none. Whether the value comes as "--opt=value" or as the next argument is decided
// in `parse`.
struct OptionSpec {
  std::string_view name;
  bool takesValue;
  unsigned commands;
  OptionHandler apply;
};

// For options without a value: the view passed in is ignored, and the handler never fails.
OptionHandler flag(std::function<void(TeacherOptions&)> set) {
  return [set](TeacherOptions& options, std::string_view) -> std::optional<std::string> {
    set(options);
    return std::nullopt;
  };
}

// Builds the handler for a bounded number. With `lowInclusive` false the low end is excluded, as
// for rates and durations that must be above zero.
OptionHandler number(std::string_view name, double low, double high, bool lowInclusive,
                      std::function<void(TeacherOptions&, double)> set) {
  return [=](TeacherOptions& options, std::string_view text) -> std::optional<std::string> {
    const auto value = parseNumber(text);
    // A failed parse short-circuits, so `*value` is read only when parsing worked.
    const bool aboveLow = value && (lowInclusive ? *value >= low : *value > low);
    if (!value || !aboveLow || *value > high) {
      // The bounds are cut to whole numbers only in the message; the check above uses the exact
      // doubles. E.g. "--timeout 0" gives "--timeout must be a number above 0 and at most 3600,
      // not '0'".
      const std::string lowText = std::to_string(static_cast<long long>(low));
      const std::string highText = std::to_string(static_cast<long long>(high));
      const std::string range = lowInclusive ? "from " + lowText + " to " + highText
                                             : "above " + lowText + " and at most " + highText;
      return std::string(name) + " must be a number " + range + ", not '" + std::string(text) + "'";
    }
    set(options, *value);
    return std::nullopt;
  };
}

// For free-text options: any value, including an empty one, is stored as given.
OptionHandler text(std::function<void(TeacherOptions&, std::string)> set) {
  return [set](TeacherOptions& options, std::string_view value) -> std::optional<std::string> {
    set(options, std::string(value));
    return std::nullopt;
  };
}

// Rounds to the nearest millisecond: 2.5 s gives 2500 ms, and 0.0004 s gives 0 ms.
std::chrono::milliseconds toMilliseconds(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Built once on first use as a function-local static, then only read. `findOption` searches it in
// order, and `parse` checks `commands` against the subcommand before it calls `apply`. A later
// option overwrites an earlier one, except --student, which appends.
const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {"--classroom-pin", true, allCommands,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         // The PIN is stored trimmed, and a blank one is refused.
         const auto pin = TextTrimming::trimmedWhitespaceAndNewlines(v);
         if (pin.empty()) return "--classroom-pin needs a PIN that is not blank";
         o.classroomPIN = std::string(pin);
         return std::nullopt;
       }},
      {"--tls", false, allCommands, flag([](TeacherOptions& o) { o.tls = true; })},
      {"--enable-tls", false, allCommands, flag([](TeacherOptions& o) { o.tls = true; })},
      {"--no-tls", false, allCommands, flag([](TeacherOptions& o) { o.tls = false; })},
      {"--disable-tls", false, allCommands, flag([](TeacherOptions& o) { o.tls = false; })},
      {"--id", true, allCommands,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         // Checked after trimming but stored as typed, surrounding spaces included.
         if (TextTrimming::trimmedWhitespaceAndNewlines(v).empty()) return "--id needs an ID";
         o.senderID = std::string(v);
         return std::nullopt;
       }},
      {"--name", true, allCommands, text([](TeacherOptions& o, std::string v) { o.senderName = v; })},
      {"--timeout", true, allCommands,
       number("--timeout", 0, 3600, false,
               [](TeacherOptions& o, double v) { o.timeout = toMilliseconds(v); })},
      {"--wait", true, allCommands,
       number("--wait", 0, 3600, false,
               [](TeacherOptions& o, double v) { o.discoveryWait = toMilliseconds(v); })},
      {"--fps", true, streamBit | shareBit,
       number("--fps", 0, TeacherOptions::highestFPS, false,
              [](TeacherOptions& o, double v) { o.fps = v; })},
      {"--tier", true, streamBit | shareBit,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         const auto tier = streamTierFromFlexibleString(v);
         if (!tier) return "--tier must be primary, secondary, 0 or 1, not '" + std::string(v) + "'";
         o.tier = tier;
         return std::nullopt;
       }},
      {"--multicast", false, streamBit | audioBit | shareBit, flag([](TeacherOptions& o) { o.multicast = true; })},
      {"--unsigned-multicast", false, streamBit | audioBit | shareBit,
       flag([](TeacherOptions& o) { o.unsignedMulticast = true; })},
      {"--loss", true, streamBit | shareBit,
       number("--loss", 0, 100, true, [](TeacherOptions& o, double v) { o.lossPercent = v; })},
      {"--repeat", true, streamBit | audioBit,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         // Whole counts from 0 to 1,000,000, so the cast to int cannot overflow; 0 is kept as the
         // endless marker.
         const auto count = parseInteger(v);
         if (!count || *count < 0 || *count > 1'000'000) {
           return "--repeat must be a whole number, 0 for endless, not '" + std::string(v) + "'";
         }
         o.repeat = static_cast<int>(*count);
         return std::nullopt;
       }},
      {"--display", true, shareBit,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         // Like --id: checked after trimming, stored untrimmed.
         if (TextTrimming::trimmedWhitespaceAndNewlines(v).empty()) return "--display needs a display name such as :0";
         o.display = std::string(v);
         return std::nullopt;
       }},
      {"--live", false, streamBit, flag([](TeacherOptions& o) { o.live = true; })},
      {"--keyframe-interval", true, streamBit | shareBit,
       number("--keyframe-interval", 0, 60, false, [](TeacherOptions& o, double v) {
         o.keyframeIntervalSeconds = v;
         // Records that an encoder option was given, so `parse` can reject it for stream without
         // --live.
         o.encoderOptionGiven = true;
       })},
      {"--max-bitrate", true, streamBit | shareBit,
       number("--max-bitrate", 0, 1000, false, [](TeacherOptions& o, double v) {
         o.maxMegabitsPerSecond = v;
         o.encoderOptionGiven = true;
       })},
      {"--picture-checksums", false, streamBit | shareBit,
       flag([](TeacherOptions& o) { o.pictureChecksums = true; })},
      {"--legacy", false, audioBit, flag([](TeacherOptions& o) { o.legacyAudio = true; })},
      {"--group", true, streamBit | audioBit | probeBit | shareBit,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         // Read as the student reads its setting, so "239.1" means the same group on both sides.
         const auto group = MulticastGroup::parse(v);
         if (!group || !group->isInMulticastRange()) {
           return "--group must be an IPv4 multicast address (224.0.0.0 to 239.255.255.255), not '" +
                  std::string(v) + "'";
         }
         // Stored in dotted form as the parser prints it, so later code sees one spelling of the
         // group.
         o.group = group->dottedText();
         return std::nullopt;
       }},
      {"--interface", true, streamBit | audioBit | probeBit | shareBit,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         // Only the dotted IPv4 form is checked here; whether the address belongs to this machine
         // is not.
         if (!MulticastTransport::parseDottedIPv4(v)) {
           return "--interface must be a local IPv4 address, not '" + std::string(v) + "'";
         }
         o.interfaceIP = std::string(v);
         return std::nullopt;
       }},
      {"--rate", true, probeBit,
       number("--rate", 0, 100000, false, [](TeacherOptions& o, double v) { o.rate = v; })},
      {"--seconds", true, probeBit | shareBit,
       number("--seconds", 0, 86400, false, [](TeacherOptions& o, double v) {
         o.seconds = v;
         // Records that --seconds was given, separately from its value.
         o.secondsGiven = true;
       })},
      {"--size", true, probeBit,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         const auto size = parseInteger(v);
         // The probe's default payload size is also the largest one accepted.
         constexpr auto largest = static_cast<std::int64_t>(MulticastProbeStats::defaultPayloadSize);
         if (!size || *size < 0 || *size > largest) {
           return "--size must be a whole number from 0 to " + std::to_string(largest) +
                  ", not '" + std::string(v) + "'";
         }
         o.probePayloadSize = static_cast<int>(*size);
         return std::nullopt;
       }},
      {"--relay-id", true, relayAssignBit,
       text([](TeacherOptions& o, std::string v) { o.relayID = v; })},
      {"--slot", true, relayAssignBit,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         const auto slot = parseInteger(v);
         if (!slot) return "--slot must be a whole number, not '" + std::string(v) + "'";
         // Any int64 is accepted, negative values included; no range is checked.
         o.relaySlot = *slot;
         return std::nullopt;
       }},
      {"--student", true, relayAssignBit,
       [](TeacherOptions& o, std::string_view v) -> std::optional<std::string> {
         auto target = parseStudent(v);
         if (!target) return "--student must be ID[=NAME][@HOST:PORT], not '" + std::string(v) + "'";
         // Each --student appends, so repeating it lists several students in the order given.
         o.assignTargets.push_back(std::move(*target));
         return std::nullopt;
       }},
      {"--replace", false, relayAssignBit, flag([](TeacherOptions& o) { o.replaceExisting = true; })},
      {"--peer", true, relayDegradeBit, text([](TeacherOptions& o, std::string v) { o.peerID = v; })},
      {"--reason", true, relayDegradeBit,
       text([](TeacherOptions& o, std::string v) { o.reason = v; })},
  };
  return table;
}

// Exact match on the name without any "=value"; none for an unknown option.
const OptionSpec* findOption(std::string_view name) {
  for (const auto& spec : optionTable()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// A lone "-" is not an option, so it counts as a positional (the send PAYLOAD that means standard
// input).
bool isOptionLike(std::string_view argument) {
  return argument.size() > 1 && argument.starts_with('-');
}

// Keeps the command when it is already known, and none before that.
TeacherCommandLine usageError(std::optional<TeacherCommand> command, std::string message) {
  TeacherCommandLine result;
  result.outcome = Outcome::usageError;
  result.command = command;
  result.text = std::move(message);
  return result;
}

}  // namespace

std::string TeacherCommandLine::generalHelp() {
  return std::string(generalHelpText) + commonOptionsHelp;
}

// Every enumerator has a case. `own` starts empty, so a value outside the enum still gets the
// classroom options.
std::string TeacherCommandLine::help(TeacherCommand command) {
  const char* own = "";
  switch (command) {
    case TeacherCommand::discover: own = discoverHelp; break;
    case TeacherCommand::send: own = sendHelp; break;
    case TeacherCommand::stream: own = streamHelp; break;
    case TeacherCommand::audio: own = audioHelp; break;
    case TeacherCommand::probe: own = probeHelp; break;
    case TeacherCommand::relayAssign: own = relayAssignHelp; break;
    case TeacherCommand::relayDegrade: own = relayDegradeHelp; break;
    case TeacherCommand::share: own = shareHelp; break;
  }
  return std::string(own) + commonOptionsHelp;
}

TeacherCommandLine TeacherCommandLine::parse(const std::vector<std::string>& arguments) {
  // First pass: find the subcommand (the first argument that is neither an option nor an
  // option's value) and whether help or the version was asked for.
  std::optional<TeacherCommand> command;
  std::optional<std::string> unknownCommand;
  bool wantsHelp = false;
  bool wantsVersion = false;
  // Starts at 1: `arguments[0]` is the program name and is never read.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      // After "--", the next argument is the command if none has been found yet; nothing beyond it
      // matters to this pass.
      if (!command && !unknownCommand && i + 1 < arguments.size()) {
        command = teacherCommandFromName(arguments[i + 1]);
        if (!command) unknownCommand = arguments[i + 1];
      }
      break;
    }
    // Help and version are noted wherever they appear, even after the command. They win over every
    // other problem, including an unknown option or an unknown command.
    if (argument == "-h" || argument == "--help") {
      wantsHelp = true;
      continue;
    }
    if (argument == "--version") {
      wantsVersion = true;
      continue;
    }
    if (isOptionLike(argument)) {
      // "--opt=value" carries its own value, while a value-taking "--opt" on its own also consumes
      // the next argument. So in "--timeout 3 send host lock", "3" is not taken for the command.
      // Unknown options are skipped here and reported in the second pass.
      const auto name = argument.substr(0, argument.find('='));
      const auto* spec = findOption(name);
      if (spec && spec->takesValue && name.size() == argument.size()) ++i;
      continue;
    }
    // Only the first non-option names the command; later ones are its positionals.
    if (!command && !unknownCommand) {
      command = teacherCommandFromName(argument);
      if (!command) unknownCommand = std::string(argument);
    }
  }

  // E.g. "stream --help" gives the stream page, while "bogus --help" gives the general page, since
  // that name matched no command.
  if (wantsHelp) {
    TeacherCommandLine result;
    result.outcome = Outcome::help;
    result.command = command;
    result.text = command ? help(*command) : generalHelp();
    return result;
  }
  // Only the outcome is set; `text` stays empty.
  if (wantsVersion) {
    TeacherCommandLine result;
    result.outcome = Outcome::version;
    return result;
  }
  // An unknown command is reported before a missing one, and both before any option is checked.
  if (unknownCommand) return usageError(std::nullopt, "unknown command '" + *unknownCommand + "'");
  if (!command) return usageError(std::nullopt, "no command given");

  // Second pass: options and positional arguments, now that the command is known.
  TeacherCommandLine result;
  result.command = command;
  TeacherOptions& options = result.options;
  options.command = *command;
  std::vector<std::string> positionals;
  bool seenCommand = false;
  bool optionsEnded = false;
  // The second pass walks the same arguments and skips the first non-option as the command already
  // found. It consumes option values exactly as the first pass did, so both passes see the same
  // argument as the command.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Everything after the first "--" is positional, even text that starts with '-'.
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !isOptionLike(argument)) {
      if (!seenCommand) {
        seenCommand = true;
      } else {
        positionals.emplace_back(argument);
      }
      continue;
    }
    const auto equals = argument.find('=');
    const auto name = argument.substr(0, equals);
    const auto* spec = findOption(name);
    // An option is checked against the table and then against the command, so --fps on probe fails
    // with "does not apply to 'probe'".
    if (!spec) return usageError(command, "unknown option '" + std::string(name) + "'");
    if ((spec->commands & bitOf(*command)) == 0) {
      return usageError(command, "option '" + std::string(name) + "' does not apply to '" +
                                     std::string(teacherCommandName(*command)) + "'");
    }
    std::string_view value;
    if (spec->takesValue) {
      if (equals != std::string_view::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        // The next argument is taken as the value even when it looks like an option: "--name
        // --fps" sets the name to "--fps".
        value = arguments[++i];
      } else {
        return usageError(command, "option '" + std::string(name) + "' needs a value");
      }
    } else if (equals != std::string_view::npos) {
      // A flag given "=...", as in "--live=yes", is refused rather than ignored.
      return usageError(command, "option '" + std::string(name) + "' takes no value");
    }
    // The first failing handler ends parsing, and `result` with the options already applied is
    // thrown away.
    if (auto problem = spec->apply(options, value)) return usageError(command, *problem);
  }

  const std::string commandName(teacherCommandName(*command));
  // "all" switches to discovery instead of a list; otherwise the whole comma-separated list must
  // parse.
  auto takeTargets = [&](std::size_t index) -> std::optional<std::string> {
    if (positionals.size() <= index) return "missing TARGETS";
    const std::string& text = positionals[index];
    if (text == "all") {
      options.allDiscovered = true;
      return std::nullopt;
    }
    auto targets = TargetAddress::parseList(text);
    if (!targets) return "bad target '" + text + "' (expected HOST[:PORT], [IPV6][:PORT] or all)";
    options.targets = std::move(*targets);
    return std::nullopt;
  };
  // `most` is how many positionals the command takes, and the first extra one is named in the
  // message. E.g. "send h lock x y" reports 'y' after PAYLOAD.
  auto expectCount = [&](std::size_t most, const char* what) -> std::optional<std::string> {
    if (positionals.size() > most) {
      return "unexpected argument '" + positionals[most] + "' after " + what;
    }
    return std::nullopt;
  };

  std::optional<std::string> problem;
  switch (*command) {
    case TeacherCommand::discover:
      // discover takes no positionals; its --wait is a classroom option.
      problem = expectCount(0, "discover");
      break;
    case TeacherCommand::send: {
      // Assignment inside the condition: a TARGETS problem ends the case and is the one reported.
      if ((problem = takeTargets(0))) break;
      if (positionals.size() < 2) {
        problem = "missing TYPE (the command to send, e.g. lock or ping)";
        break;
      }
      const auto type = commandTypeFromUserText(positionals[1]);
      if (!type) {
        problem = "unknown command type '" + positionals[1] + "' (see orvessa-teacher send --help)";
        break;
      }
      options.type = *type;
      if (positionals.size() >= 3) {
        // "-" asks for the payload from standard input instead of being sent as text.
        if (positionals[2] == "-") {
          options.payloadFromStandardInput = true;
        } else {
          options.payload = positionals[2];
        }
      }
      if ((problem = expectCount(3, "PAYLOAD"))) break;
      // Checked in order: extra arguments, then a missing payload, then a type that needs a PIN
      // without --classroom-pin.
      if (needsPayload(*type) && positionals.size() < 3) {
        problem = std::string(rawValue(*type)) + " needs a PAYLOAD";
      } else if (requiresClassroomPIN(*type) && !options.classroomPIN) {
        problem = std::string(rawValue(*type)) +
                  " needs --classroom-pin: students refuse it without a classroom PIN";
      }
      break;
    }
    case TeacherCommand::stream:
    case TeacherCommand::audio:
      if ((problem = takeTargets(0))) break;
      if (positionals.size() < 2) {
        problem = *command == TeacherCommand::stream ? "missing FILE (an H.264 elementary stream)"
                                                     : "missing FILE (a WAV file)";
        break;
      }
      // The file is only recorded here; whether it exists is not checked.
      options.file = positionals[1];
      if ((problem = expectCount(2, "FILE"))) break;
      // These checks do not break, so the last one that fails is reported. E.g. stream with --loss
      // and --picture-checksums, but neither --multicast nor --live, reports the checksum problem.
      if (options.lossPercent > 0 && !options.multicast) problem = "--loss needs --multicast";
      if (options.unsignedMulticast && !options.multicast) {
        problem = "--unsigned-multicast needs --multicast";
      }
      // Written for stream, but audio never trips these: the table limits --keyframe-interval,
      // --max-bitrate and --picture-checksums to stream and share.
      if (options.encoderOptionGiven && !options.live) {
        problem = "--keyframe-interval and --max-bitrate need --live";
      }
      if (options.pictureChecksums && !options.live) problem = "--picture-checksums needs --live";
      break;
    case TeacherCommand::probe:
      if ((problem = takeTargets(0))) break;
      problem = expectCount(1, "TARGETS");
      break;
    // share always encodes, so its encoder options and --picture-checksums need no --live.
    case TeacherCommand::share:
      if ((problem = takeTargets(0))) break;
      if ((problem = expectCount(1, "TARGETS"))) break;
      if (options.lossPercent > 0 && !options.multicast) problem = "--loss needs --multicast";
      if (options.unsignedMulticast && !options.multicast) {
        problem = "--unsigned-multicast needs --multicast";
      }
      break;
    case TeacherCommand::relayAssign:
      if ((problem = takeTargets(0))) break;
      if ((problem = expectCount(1, "TARGETS"))) break;
      // An empty student list is accepted only with --replace.
      if (options.assignTargets.empty() && !options.replaceExisting) {
        problem = "give at least one --student (or --replace to clear the relay's students)";
      }
      break;
    case TeacherCommand::relayDegrade: {
      if ((problem = takeTargets(0))) break;
      if (positionals.size() < 2) {
        problem = "missing TIER (primary or secondary)";
        break;
      }
      // The same flexible tier reading as for --tier.
      const auto tier = streamTierFromFlexibleString(positionals[1]);
      if (!tier) {
        problem = "TIER must be primary, secondary, 0 or 1, not '" + positionals[1] + "'";
        break;
      }
      options.degradeTier = *tier;
      // The tier is read before the count is checked, so "relay-degrade h bad extra" reports the
      // bad tier.
      problem = expectCount(2, "TIER");
      break;
    }
  }
  // Checked after each command's own checks and for every command, so it is reported only when
  // nothing else failed; --no-tls never needs a PIN.
  if (!problem && options.tls == true && !options.classroomPIN) {
    problem = "--tls needs --classroom-pin: the TLS key is derived from the PIN";
  }
  if (problem) return usageError(command, *problem);
  result.outcome = Outcome::run;
  return result;
}

}  // namespace orvessa
