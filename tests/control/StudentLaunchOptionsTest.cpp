/*
 * Checks how StudentLaunchOptions::fromCommandLine reads a student's arguments: the listening port
 * and its fallbacks, the name, the relay flags, and the upstream and downstream host:port
 * endpoints. The words helper splits a line on white space behind a program path, so it cannot
 * produce an empty word or one with spaces inside. Tests that need those build the vector by hand.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "control/StudentLaunchOptions.h"
#include "net/PeerTransport.h"

namespace {

using orvessa::HostPort;
using orvessa::StudentLaunchOptions;

// The first element sits where a program path goes, as it does in every call in this file.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> arguments = {"/usr/bin/orvessa-student"};
  std::istringstream stream(line);
  // Extraction with >> skips any run of white space, so "--port + " yields just the words --port
  // and +.
  for (std::string word; stream >> word;) arguments.push_back(word);
  return arguments;
}

StudentLaunchOptions parse(const std::vector<std::string>& arguments) {
  return StudentLaunchOptions::fromCommandLine(arguments);
}

TEST(StudentLaunchOptions, NoOptionsGiveTheDefaultStudent) {
  const auto options = parse(words(""));
  StudentLaunchOptions expected;
  // Only port is set on the expected value, so every other field must keep its default.
  expected.port = orvessa::PeerTransport::defaultPort;
  EXPECT_EQ(options, expected);
  EXPECT_EQ(options.port, 4477);
  EXPECT_FALSE(options.hasExplicitPort);
}

TEST(StudentLaunchOptions, PortsComeFromPortThenRelayPortThenTheDefault) {
  struct Case {
    std::string line;
    std::uint16_t port;
    bool explicitPort;
    std::optional<std::uint16_t> relayPort;
  };
  // A bad or out-of-range --port is ignored rather than reported. The port then comes from a valid
  // --relay-port, or else from the default 4477, and hasExplicitPort stays false. A leading plus
  // and a --port of 0 are accepted, while --relay-port 70000 is dropped. A flag with no word after
  // it counts as absent.
  const Case cases[] = {
      {"--port 900", 900, true, std::nullopt},
      {"--port +900", 900, true, std::nullopt},
      {"--port 0", 0, true, std::nullopt},
      {"--port 65535", 65535, true, std::nullopt},
      {"--port abc --relay-port 901", 901, false, 901},
      {"--port 900 --relay-port 901", 900, true, 901},
      {"--port 65536 --relay-port 901", 901, false, 901},
      {"--port 65536", 4477, false, std::nullopt},
      {"--port -1", 4477, false, std::nullopt},
      {"--port + ", 4477, false, std::nullopt},
      {"--port 99999999999999999999", 4477, false, std::nullopt},
      {"--relay-port 70000", 4477, false, std::nullopt},
      {"--relay-port 901 --port", 901, false, 901},  // "--port" last: absent
      {"--student-name --port 900", 900, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto options = parse(words(c.line));
    EXPECT_EQ(options.port, c.port) << c.line;
    EXPECT_EQ(options.hasExplicitPort, c.explicitPort) << c.line;
    EXPECT_EQ(options.relayPort, c.relayPort) << c.line;
  }
}

TEST(StudentLaunchOptions, NameIsTheNextArgumentWhateverItLooksLike) {
  // The table above still reads port 900 from this same line, so a word taken as the name is also
  // scanned as an option.
  EXPECT_EQ(parse(words("--student-name --port 900")).studentName, "--port");
  EXPECT_EQ(parse({"app", "--student-name", "三年二班 7"}).studentName, "三年二班 7");
  // An empty name, or no word after the flag, leaves studentName unset.
  EXPECT_EQ(parse({"app", "--student-name", ""}).studentName, std::nullopt);
  EXPECT_EQ(parse(words("--student-name")).studentName, std::nullopt);
}

TEST(StudentLaunchOptions, RelayFlagsMustMatchExactly) {
  const auto relay = parse(words("--relay --relay-dual-display"));
  EXPECT_TRUE(relay.isRelay);
  EXPECT_TRUE(relay.relayDualDisplay);
  // Only the exact words --relay and --relay-dual-display set the flags. Longer flags that share
  // the prefix, another letter case, or an = suffix do not.
  const auto lookalikes = parse(words("--relay-port 5000 --relay-downstream a:1 --RELAY --relay="));
  EXPECT_FALSE(lookalikes.isRelay);
  EXPECT_FALSE(lookalikes.relayDualDisplay);
}

TEST(StudentLaunchOptions, DownstreamListKeepsTheItemsThatParseInOrder) {
  // Items are split on commas, and white space around each item is trimmed, so " e:3 " still
  // counts. Empty items, an item without a port, and port 0 are skipped.
  const auto options = parse({"app", "--relay-downstream", "a:1,,b:2,c,d:0, e:3 "});
  EXPECT_EQ(options.downstreamEndpoints,
            (std::vector<HostPort>{{"a", 1}, {"b", 2}, {"e", 3}}));
  // An IPv6 host may be bracketed or bare; in the bare form the last colon separates the port.
  // Brackets are not kept in the host.
  EXPECT_EQ(parse({"app", "--downstream", "[::1]:5,fe80::1:6,,"}).downstreamEndpoints,
            (std::vector<HostPort>{{"::1", 5}, {"fe80::1", 6}}));
  // "--relay-downstream" wins even when it comes second; an empty list is just empty.
  EXPECT_EQ(parse({"app", "--downstream", "x:1", "--relay-downstream", "y:2"}).downstreamEndpoints,
            (std::vector<HostPort>{{"y", 2}}));
  EXPECT_TRUE(parse({"app", "--relay-downstream", "", "--downstream", "x:1"})
                  .downstreamEndpoints.empty());
  EXPECT_TRUE(parse(words("--relay-downstream")).downstreamEndpoints.empty());
}

TEST(StudentLaunchOptions, UpstreamEndpointSyntax) {
  struct Case {
    std::string text;
    std::optional<HostPort> expected;
  };
  // The whole value is trimmed first, but the port must be digits, with an optional plus, in the
  // range 1 to 65535 and with no space after the colon. A "[" without a closing "]" falls back to
  // splitting at the last colon and keeps the bracket in the host. An empty host in brackets is
  // accepted, but an empty plain host is not.
  const Case cases[] = {
      {"teacher.local:4477", HostPort{"teacher.local", 4477}},
      {" 10.0.0.5:80\n", HostPort{"10.0.0.5", 80}},
      {"[fe80::1]:900", HostPort{"fe80::1", 900}},
      {"fe80::1:900", HostPort{"fe80::1", 900}},
      {"[]:900", HostPort{"", 900}},
      {"[fe80::1%eth0]:7", HostPort{"fe80::1%eth0", 7}},
      {"host:+80", HostPort{"host", 80}},
      {"[fe80::1]", std::nullopt},
      {"[fe80::1]900", std::nullopt},
      {"[fe80::1]:", std::nullopt},
      {"[::1:80", HostPort{"[::1", 80}},  // no closing bracket: the plain form
      {"host:", std::nullopt},
      {":80", std::nullopt},
      {"host", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-5", std::nullopt},
      {"host: 80", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse({"app", "--upstream", c.text}).upstreamEndpoint, c.expected) << c.text;
  }
  // --upstream with nothing after it leaves no endpoint.
  EXPECT_EQ(parse(words("--upstream")).upstreamEndpoint, std::nullopt);
}

}  // namespace
