/*
 * Tests the teacher tool's argument parser and the usage, help and version output of
 * TeacherTool::main. The parser returns an outcome (run, help or usageError), a text and, on run,
 * the parsed options. The first tests pin down rejected input and where its message goes. Later
 * tests show which command accepts which option, how option values are normalised, and how targets
 * and student specifications are split into host, port and name.
 */
#include "teacher/TeacherCommandLine.h"

#include <gtest/gtest.h>

#include <sstream>

#include "teacher/TeacherTool.h"

namespace {

using namespace std::chrono_literals;
using namespace orvessa;
using Outcome = TeacherCommandLine::Outcome;

// Prepends the program name as the first argument, so each case lists only what follows it and the
// parser sees the same shape as a real invocation.
TeacherCommandLine parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "orvessa-teacher");
  return TeacherCommandLine::parse(arguments);
}

TEST(TeacherCommandLineTest, UsageErrorsNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // Each case pairs an argument list with a substring of the expected message. The list covers a
  // port above 65535, an empty port or list element, options given to a command they do not belong
  // to, and options that need another option first, such as --loss needing --multicast and --tls
  // needing --classroom-pin.
  const Case cases[] = {
      {{}, "no command given"},
      {{"blast", "1.2.3.4"}, "unknown command 'blast'"},
      {{"send"}, "missing TARGETS"},
      {{"send", "127.0.0.1"}, "missing TYPE"},
      {{"send", "127.0.0.1", "reboot"}, "unknown command type 'reboot'"},
      {{"send", "127.0.0.1:99999", "lock"}, "bad target '127.0.0.1:99999'"},
      {{"send", "host:", "lock"}, "bad target 'host:'"},
      {{"send", "a,,b", "lock"}, "bad target 'a,,b'"},
      {{"send", "127.0.0.1", "lock", "x", "y"}, "unexpected argument 'y'"},
      {{"send", "127.0.0.1", "setBrightness"}, "setBrightness needs a PAYLOAD"},
      {{"send", "127.0.0.1", "deleteAllFiles"}, "deleteAllFiles needs --classroom-pin"},
      {{"send", "127.0.0.1", "setAdminPassword", "secret"}, "setAdminPassword needs --classroom-pin"},
      {{"send", "127.0.0.1", "lock", "--fps", "10"}, "option '--fps' does not apply to 'send'"},
      {{"send", "127.0.0.1", "lock", "--bogus"}, "unknown option '--bogus'"},
      {{"send", "127.0.0.1", "lock", "--timeout"}, "option '--timeout' needs a value"},
      {{"send", "127.0.0.1", "lock", "--timeout", "soon"}, "--timeout must be a number"},
      {{"send", "127.0.0.1", "lock", "--tls=yes"}, "option '--tls' takes no value"},
      {{"send", "127.0.0.1", "lock", "--tls"}, "--tls needs --classroom-pin"},
      {{"send", "127.0.0.1", "lock", "--classroom-pin", "  "}, "PIN that is not blank"},
      {{"stream", "127.0.0.1"}, "missing FILE"},
      {{"stream", "127.0.0.1", "clip.h264", "--fps", "0"}, "--fps must be a number above 0"},
      {{"stream", "127.0.0.1", "clip.h264", "--fps=500"}, "--fps must be a number above 0"},
      {{"stream", "127.0.0.1", "clip.h264", "--tier", "third"}, "--tier must be primary"},
      {{"stream", "127.0.0.1", "clip.h264", "--loss", "10"}, "--loss needs --multicast"},
      {{"stream", "127.0.0.1", "clip.h264", "--multicast", "--loss", "101"}, "--loss must be"},
      {{"stream", "127.0.0.1", "clip.h264", "--unsigned-multicast"},
       "--unsigned-multicast needs --multicast"},
      {{"audio", "127.0.0.1", "a.wav", "--unsigned-multicast"}, "--unsigned-multicast needs --multicast"},
      {{"probe", "127.0.0.1", "--unsigned-multicast"},
       "option '--unsigned-multicast' does not apply to 'probe'"},
      {{"stream", "127.0.0.1", "clip.h264", "--repeat", "-1"}, "--repeat must be a whole number"},
      {{"stream", "127.0.0.1", "clip.h264", "--multicast", "--group", "10.0.0.1"},
       "--group must be an IPv4 multicast address"},
      {{"audio", "127.0.0.1", "a.wav", "--interface", "eth0"}, "--interface must be a local IPv4"},
      {{"audio", "127.0.0.1", "a.wav", "--tier", "1"}, "option '--tier' does not apply to 'audio'"},
      {{"probe", "127.0.0.1", "--rate", "-5"}, "--rate must be a number above 0"},
      {{"probe", "127.0.0.1", "--size", "1455"}, "--size must be a whole number from 0 to 1454"},
      {{"probe", "127.0.0.1", "extra"}, "unexpected argument 'extra'"},
      {{"relay-assign", "127.0.0.1"}, "give at least one --student"},
      {{"relay-assign", "127.0.0.1", "--student", "@host:1"}, "--student must be ID"},
      {{"relay-degrade", "127.0.0.1"}, "missing TIER"},
      {{"relay-degrade", "127.0.0.1", "2"}, "TIER must be primary"},
      {{"discover", "127.0.0.1"}, "unexpected argument '127.0.0.1'"},
      {{"stream", "127.0.0.1", "clip.h264", "--max-bitrate", "2"},
       "--keyframe-interval and --max-bitrate need --live"},
      {{"stream", "127.0.0.1", "clip.h264", "--picture-checksums"}, "--picture-checksums needs --live"},
      {{"audio", "127.0.0.1", "a.wav", "--picture-checksums"},
       "option '--picture-checksums' does not apply to 'audio'"},
      {{"stream", "127.0.0.1", "clip.h264", "--live", "--keyframe-interval", "0"},
       "--keyframe-interval must be a number above 0"},
      {{"share"}, "missing TARGETS"},
      {{"share", "127.0.0.1", "clip.h264"}, "unexpected argument 'clip.h264'"},
      {{"share", "127.0.0.1", "--live"}, "option '--live' does not apply to 'share'"},
      {{"share", "127.0.0.1", "--loss", "5"}, "--loss needs --multicast"},
      {{"share", "127.0.0.1", "--max-bitrate", "-1"}, "--max-bitrate must be a number above 0"},
      {{"share", "127.0.0.1", "--display", " "}, "--display needs a display name"},
      {{"audio", "127.0.0.1", "a.wav", "--display", ":1"}, "option '--display' does not apply to 'audio'"},
  };
  // A failure prints the arguments joined with spaces and, for a wrong message, the text the
  // parser actually gave.
  for (const auto& c : cases) {
    const auto result = parse(c.arguments);
    std::string joined;
    for (const auto& argument : c.arguments) joined += argument + " ";
    EXPECT_EQ(result.outcome, Outcome::usageError) << joined;
    EXPECT_NE(result.text.find(c.message), std::string::npos) << joined << "-> " << result.text;
  }
}

TEST(TeacherCommandLineTest, UsageErrorsExitWithTwoAndPointAtTheCommandsHelp) {
  std::ostringstream out, err;
  std::istringstream in;
  // main takes the arguments, the output, error and input streams, and the version string. A usage
  // error must return exitUsage and leave standard output empty.
  EXPECT_EQ(TeacherTool::main({"orvessa-teacher", "stream", "127.0.0.1"}, out, err, in, "0.1"),
            TeacherTool::exitUsage);
  EXPECT_EQ(out.str(), "");
  // The message is prefixed with the program name and followed by a second line pointing at the
  // failing command's own --help. The full text here also shows that the earlier "missing FILE"
  // case matched only a prefix.
  EXPECT_EQ(err.str(),
            "orvessa-teacher: missing FILE (an H.264 elementary stream)\n"
            "Try 'orvessa-teacher stream --help' for more information.\n");
}

TEST(TeacherCommandLineTest, HelpAndVersionGoToStandardOutput) {
  std::ostringstream out, err;
  std::istringstream in;
  // Command help succeeds with 0 and is written to standard output only; the checks look for the
  // usage line and the PIN option.
  EXPECT_EQ(TeacherTool::main({"orvessa-teacher", "probe", "--help"}, out, err, in, "0.1"), 0);
  EXPECT_NE(out.str().find("Usage: orvessa-teacher probe TARGETS"), std::string::npos);
  EXPECT_NE(out.str().find("--classroom-pin PIN"), std::string::npos);
  EXPECT_EQ(err.str(), "");
  // Help wins over everything else on the line, even a mistake.
  EXPECT_EQ(parse({"-h"}).text, TeacherCommandLine::generalHelp());
  // Help after an unknown option still gives the help outcome, so the parser must look for help
  // before it reports a bad option.
  EXPECT_EQ(parse({"send", "--bogus", "--help"}).outcome, Outcome::help);
  std::ostringstream version;
  // The version line is the program name and the version string passed to main.
  EXPECT_EQ(TeacherTool::main({"orvessa-teacher", "--version"}, version, err, in, "0.1"), 0);
  EXPECT_EQ(version.str(), "orvessa-teacher 0.1\n");
}

TEST(TeacherCommandLineTest, HelpNamesEachValueForWhatItIs) {
  struct Case {
    TeacherCommand command;
    const char* line;
  };
  // Lines are matched as substrings; a case ending in a space checks the placeholder name and the
  // spacing after it while leaving the description free.
  const Case cases[] = {
      {TeacherCommand::relayAssign,
       "Usage: orvessa-teacher relay-assign TARGETS --student STUDENT... [OPTIONS]"},
      {TeacherCommand::relayAssign,
       "  --student STUDENT   a student to serve, as ID[=NAME][@HOST:PORT]; repeat for several"},
      {TeacherCommand::relayAssign, "  --slot SLOT "},
      {TeacherCommand::stream, "  --fps RATE "},
      {TeacherCommand::stream, "  --repeat TIMES      play the clip TIMES times"},
      {TeacherCommand::audio, "  --repeat TIMES      play the file TIMES times"},
      {TeacherCommand::probe, "  --rate RATE "},
      {TeacherCommand::probe, "  --seconds SECONDS "},
  };
  for (const auto& c : cases) {
    const auto text = TeacherCommandLine::help(c.command);
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
  }
  // No help leaves the reader guessing what a "SPEC" or an "N" is.
  for (const TeacherCommand command :
       {TeacherCommand::discover, TeacherCommand::send, TeacherCommand::stream,
        TeacherCommand::audio, TeacherCommand::probe, TeacherCommand::relayAssign,
        TeacherCommand::relayDegrade}) {
    // Each listed command's help is scanned for the vague placeholders "SPEC" and " N ".
    const auto text = TeacherCommandLine::help(command);
    SCOPED_TRACE(std::string(teacherCommandName(command)));
    EXPECT_EQ(text.find("SPEC"), std::string::npos) << text;
    EXPECT_EQ(text.find(" N "), std::string::npos) << text;
  }
}

TEST(TeacherCommandLineTest, OptionsMayComeBeforeOrAfterTheCommand) {
  // Global options may precede the command, and values may follow "=". The targets list mixes a
  // bracketed IPv6 address with a port and an IPv4 address without one. The command type is
  // matched without regard to case.
  const auto result = parse({"--classroom-pin", " 1234 ", "send", "--timeout=2.5",
                             "[fe80::1]:4500,10.0.0.7", "SETBRIGHTNESS", "0.7", "--no-tls",
                             "--name", "Room 3"});
  ASSERT_EQ(result.outcome, Outcome::run) << result.text;
  const auto& options = result.options;
  EXPECT_EQ(options.command, TeacherCommand::send);
  // The PIN " 1234 " is stored trimmed.
  EXPECT_EQ(options.classroomPIN, "1234");
  EXPECT_EQ(options.tls, false);
  // A timeout of 2.5 seconds becomes 2500 ms.
  EXPECT_EQ(options.timeout, 2500ms);
  EXPECT_EQ(options.senderName, "Room 3");
  // The target written without a port gets the default port 4477.
  EXPECT_EQ(options.targets, (std::vector<TargetAddress>{{"fe80::1", 4500}, {"10.0.0.7", 4477}}));
  EXPECT_EQ(options.type, CommandType::setBrightness);
  EXPECT_EQ(options.payload, "0.7");
  // classroomArguments rebuilds an argument list with the trimmed PIN; the input "--no-tls" is
  // rendered as "--disable-tls".
  EXPECT_EQ(options.classroomArguments(),
            (std::vector<std::string>{"orvessa-teacher", "--classroom-pin", "1234", "--disable-tls"}));

  // "--" ends the options: a payload may then begin with a dash.
  const auto dashed = parse({"send", "all", "switchDisplay", "--", "-2"});
  ASSERT_EQ(dashed.outcome, Outcome::run) << dashed.text;
  EXPECT_TRUE(dashed.options.allDiscovered);
  EXPECT_EQ(dashed.options.payload, "-2");
  // A lone "-" reads the payload from standard input instead of the command line.
  const auto fromInput = parse({"--classroom-pin", "1", "send", "h", "setAdminPassword", "-"});
  ASSERT_EQ(fromInput.outcome, Outcome::run) << fromInput.text;
  EXPECT_TRUE(fromInput.options.payloadFromStandardInput);
  EXPECT_EQ(fromInput.options.payload, std::nullopt);
}

TEST(TeacherCommandLineTest, MediaProbeAndRelayOptionsAreRead) {
  // The tier name matches without regard to case ("Secondary"). A repeat count of 0 is accepted,
  // while -1 is an error above. --multicast alone leaves unsignedMulticast off.
  const auto stream = parse({"stream", "h", "clip.h264", "--fps", "25", "--tier", "Secondary",
                             "--multicast", "--loss", "12.5", "--repeat", "0", "--group",
                             "239.1.2.3", "--interface", "192.168.1.20"});
  ASSERT_EQ(stream.outcome, Outcome::run) << stream.text;
  EXPECT_EQ(stream.options.file, "clip.h264");
  EXPECT_EQ(stream.options.fps, 25);
  EXPECT_EQ(stream.options.tier, StreamTier::secondary);
  EXPECT_TRUE(stream.options.multicast);
  EXPECT_FALSE(stream.options.unsignedMulticast);
  EXPECT_EQ(stream.options.lossPercent, 12.5);
  EXPECT_EQ(stream.options.repeat, 0);
  EXPECT_EQ(stream.options.group, "239.1.2.3");
  EXPECT_EQ(stream.options.interfaceIP, "192.168.1.20");

  // A short form means the group the student reads from the same text.
  const auto shortGroup = parse({"probe", "h", "--group", "239.1"});
  ASSERT_EQ(shortGroup.outcome, Outcome::run) << shortGroup.text;
  EXPECT_EQ(shortGroup.options.group, "239.0.0.1");

  const auto plain = parse({"audio", "h", "a.wav", "--multicast", "--unsigned-multicast"});
  ASSERT_EQ(plain.outcome, Outcome::run) << plain.text;
  EXPECT_TRUE(plain.options.unsignedMulticast);

  // A probe payload size of 0 is accepted; it is the lower end of the 0 to 1454 range named in the
  // error case.
  const auto probe = parse({"probe", "h", "--rate", "250", "--seconds", "3", "--size", "0"});
  ASSERT_EQ(probe.outcome, Outcome::run) << probe.text;
  EXPECT_EQ(probe.options.rate, 250);
  EXPECT_EQ(probe.options.seconds, 3);
  EXPECT_EQ(probe.options.probePayloadSize, 0);

  // Only with --live does stream take --keyframe-interval, --max-bitrate and --picture-checksums,
  // and fractional values are kept as given.
  const auto live = parse({"stream", "h", "clip.h264", "--live", "--keyframe-interval", "0.5",
                           "--max-bitrate", "2.5", "--picture-checksums"});
  ASSERT_EQ(live.outcome, Outcome::run) << live.text;
  EXPECT_TRUE(live.options.live);
  EXPECT_TRUE(live.options.pictureChecksums);
  EXPECT_EQ(live.options.keyframeIntervalSeconds, 0.5);
  EXPECT_EQ(live.options.maxMegabitsPerSecond, 2.5);

  // The tier "0" reads as primary, as it does for relay-degrade's TIER below, while "2" is
  // rejected above.
  const auto share = parse({"share", "h", "--display", ":4", "--fps", "15", "--seconds", "3",
                            "--multicast", "--tier", "0"});
  ASSERT_EQ(share.outcome, Outcome::run) << share.text;
  EXPECT_EQ(share.options.command, TeacherCommand::share);
  EXPECT_EQ(share.options.display, ":4");
  EXPECT_EQ(share.options.fps, 15);
  // secondsGiven tells an explicit --seconds apart from the default, so a share without it runs
  // until interrupted.
  EXPECT_TRUE(share.options.secondsGiven);
  EXPECT_EQ(share.options.seconds, 3);
  EXPECT_TRUE(share.options.multicast);
  EXPECT_EQ(share.options.tier, StreamTier::primary);
  EXPECT_FALSE(share.options.pictureChecksums);
  // Without --seconds a share runs until interrupted; probe keeps its own default.
  EXPECT_FALSE(parse({"share", "h"}).options.secondsGiven);
  // For share, --picture-checksums needs no --live, unlike stream.
  EXPECT_TRUE(parse({"share", "h", "--picture-checksums"}).options.pictureChecksums);

  // A student is given as ID[=NAME][@HOST:PORT]. "sim-B=Lab B@[::1]:4500" yields the host without
  // brackets and port 4500. Plain "sim-C" takes its id as its name and has no host or port.
  const auto assign = parse({"relay-assign", "h", "--student", "sim-B=Lab B@[::1]:4500",
                             "--student", "sim-C", "--slot", "2", "--replace"});
  ASSERT_EQ(assign.outcome, Outcome::run) << assign.text;
  ASSERT_EQ(assign.options.assignTargets.size(), 2u);
  EXPECT_EQ(assign.options.assignTargets[0],
            (RelayDownstreamTarget{"sim-B", "Lab B", std::string("::1"), std::uint16_t{4500}}));
  EXPECT_EQ(assign.options.assignTargets[1],
            (RelayDownstreamTarget{"sim-C", "sim-C", std::nullopt, std::nullopt}));
  EXPECT_EQ(assign.options.relaySlot, 2);
  EXPECT_TRUE(assign.options.replaceExisting);

  // The positional TIER "0" gives primary; --peer and --reason fill peerID and reason.
  const auto degrade = parse({"relay-degrade", "h", "0", "--peer", "sim-B", "--reason", "slow"});
  ASSERT_EQ(degrade.outcome, Outcome::run) << degrade.text;
  EXPECT_EQ(degrade.options.degradeTier, StreamTier::primary);
  EXPECT_EQ(degrade.options.peerID, "sim-B");
  EXPECT_EQ(degrade.options.reason, "slow");
}

TEST(TeacherCommandLineTest, TargetsAcceptHostsPortsAndIPv6Literals) {
  struct Case {
    const char* text;
    std::optional<TargetAddress> expected;
  };
  // Surrounding spaces are trimmed and a missing port becomes 4477. An unbracketed IPv6 literal is
  // kept whole instead of being split at a colon. Port 0, a non-numeric port, an empty host, text
  // after the closing bracket, empty brackets and empty input all give nullopt.
  const Case cases[] = {
      {"10.0.0.5", TargetAddress{"10.0.0.5", 4477}},
      {" lab-07.local:4500 ", TargetAddress{"lab-07.local", 4500}},
      {"[fe80::1]", TargetAddress{"fe80::1", 4477}},
      {"[::1]:80", TargetAddress{"::1", 80}},
      {"fe80::1", TargetAddress{"fe80::1", 4477}},
      {"host:0", std::nullopt},
      {"host:12ab", std::nullopt},
      {":4477", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[]:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetAddress::parse(c.text), c.expected) << c.text;
  // label() puts IPv6 hosts back in brackets so the port stays readable, while IPv4 hosts print as
  // host:port.
  EXPECT_EQ((TargetAddress{"::1", 80}).label(), "[::1]:80");
  EXPECT_EQ((TargetAddress{"10.0.0.5", 4477}).label(), "10.0.0.5:4477");
}

}  // namespace
