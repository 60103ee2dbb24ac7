#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

// One student (or relay) the teacher tool talks to, as the user typed it: "host", "host:port",
// "[ipv6]" or "[ipv6]:port"; an unbracketed IPv6 literal is a host without a port. The port
// defaults to the classroom's default port.
struct TargetAddress {
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 0;

  // "host:port", with IPv6 literals bracketed: how the tool names the target in its output.
  std::string label() const;

  static std::optional<TargetAddress> parse(std::string_view text);
  // A comma-separated list; none when any item is malformed or the list is empty.
  static std::optional<std::vector<TargetAddress>> parseList(std::string_view text);

  bool operator==(const TargetAddress&) const = default;
};

}  // namespace orvessa
