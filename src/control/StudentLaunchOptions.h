#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/HostPort.h"

namespace orvessa {

// The command-line options that shape one run of the student: its name, its port and, for a
// relay, its fixed peers. Parsed once when the node is made and never changed. The
// classroom PIN and TLS options are read by ClassroomAuth instead, on every use.
struct StudentLaunchOptions {
  // None when "--student-name" is absent or empty.
  std::optional<std::string> studentName;
  // The port every classroom node listens on and dials unless told otherwise.
  static constexpr std::uint16_t defaultPort = 4477;

  std::uint16_t port = 0;
  bool hasExplicitPort = false;
  std::optional<std::uint16_t> relayPort;
  bool isRelay = false;
  bool relayDualDisplay = false;
  std::vector<HostPort> downstreamEndpoints;
  std::optional<HostPort> upstreamEndpoint;

  // `arguments` is the full process argument list, program path first. Never fails: malformed
  // values count as absent and bad downstream items are skipped.
  static StudentLaunchOptions fromCommandLine(const std::vector<std::string>& arguments);

  bool operator==(const StudentLaunchOptions&) const = default;

 private:
  // The argument right after the first one equal to `key`, whatever it looks like.
  static std::optional<std::string_view> value(std::string_view key,
                                               const std::vector<std::string>& arguments);
  // "host:port" or "[ipv6]:port", trimmed; the port must be 1 to 65535.
  static std::optional<HostPort> parseHostPort(std::string_view text);
};

}  // namespace orvessa
