
/*
 * Reads one run's options from the argument list by taking the argument after each flag. Ports go
 * through a strict decimal parser. Downstream lists are split on commas, and each item is read as
 * host:port. Anything malformed is left absent or skipped, so parsing never fails.
 */
#include "control/StudentLaunchOptions.h"

#include <algorithm>

#include "control/TextTrimming.h"

namespace orvessa {
namespace {

// A decimal number that fits 16 bits, with an optional leading "+"; nothing else, not even
// blanks or a sign of minus.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  // A "+" on its own leaves the text empty and is rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after every digit, so a long run of digits stops at the first that passes
    // 65535 and never overflows the accumulator.
    if (number > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(number);
}

bool hasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

}  // namespace

StudentLaunchOptions StudentLaunchOptions::fromCommandLine(
    const std::vector<std::string>& arguments) {
  StudentLaunchOptions options;
  // "--student-name" followed by an empty argument counts as absent.
  if (const auto name = value("--student-name", arguments); name && !name->empty()) {
    options.studentName = std::string(*name);
  }

  // A "--port" whose value does not parse counts as absent, so it falls through to the next
  // choice.
  const auto portOption = [&](std::string_view key) -> std::optional<std::uint16_t> {
    const auto text = value(key, arguments);
    return text ? parsePort(*text) : std::nullopt;
  };
  const auto explicitPort = portOption("--port");
  options.relayPort = portOption("--relay-port");
  options.hasExplicitPort = explicitPort.has_value();
  // The order is "--port", then "--relay-port", then defaultPort. "--relay-port 5000" alone gives
  // port 5000 with hasExplicitPort false.
  options.port = explicitPort.value_or(options.relayPort.value_or(defaultPort));

  // A flag is matched as a whole argument anywhere in the list, even in a value position.
  options.isRelay = hasArgument(arguments, "--relay");
  options.relayDualDisplay = hasArgument(arguments, "--relay-dual-display");

  auto downstream = value("--relay-downstream", arguments);
  // "--downstream" is read only when "--relay-downstream" is absent.
  if (!downstream) downstream = value("--downstream", arguments);
  if (downstream) {
    std::string_view rest = *downstream;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = rest.substr(0, comma);
      // Empty pieces, as in "a:1,,b:2" or after a trailing comma, are skipped, and items that do
      // not parse are dropped without a trace.
      if (!piece.empty()) {
        if (auto endpoint = parseHostPort(piece)) {
          options.downstreamEndpoints.push_back(std::move(*endpoint));
        }
      }
      // On the last piece, substr with npos already took the whole remainder.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  if (const auto upstream = value("--upstream", arguments)) {
    // A malformed upstream leaves upstreamEndpoint empty.
    options.upstreamEndpoint = parseHostPort(*upstream);
  }
  return options;
}

std::optional<std::string_view> StudentLaunchOptions::value(
    std::string_view key, const std::vector<std::string>& arguments) {
  const auto found = std::find(arguments.begin(), arguments.end(), key);
  // Only the first occurrence of the key counts, and a key given as the last argument has no
  // value.
  if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
  return std::string_view(*(found + 1));
}

std::optional<HostPort> StudentLaunchOptions::parseHostPort(std::string_view text) {
  text = TextTrimming::trimmedWhitespaceAndNewlines(text);
  if (text.empty()) return std::nullopt;

  std::string_view host;
  std::string_view portText;
  const auto closing = text.find(']');
  // Brackets count only when a ']' exists, so "[::1:80" falls to the last-colon split.
  if (text.starts_with('[') && closing != std::string_view::npos) {
    // "[fe80::1]:900": the host is what the brackets hold (empty is allowed), and the port
    // must follow the bracket directly.
    host = text.substr(1, closing - 1);
    const auto rest = text.substr(closing + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    portText = rest.substr(1);
  } else {
    // Split at the last colon, so an unbracketed IPv6 literal keeps all but its port.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    // ":900" is rejected here, although "[]:900" passes the bracketed form.
    if (host.empty()) return std::nullopt;
    portText = text.substr(colon + 1);
  }
  const auto port = parsePort(portText);
  // parsePort accepts 0, but an endpoint needs a real port.
  if (!port || *port == 0) return std::nullopt;
  return HostPort{std::string(host), *port};
}

}  // namespace orvessa
