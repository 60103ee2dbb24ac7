/*
 * Parses target addresses as the user typed them, using the classroom's default port when none is
 * given, and formats them back. `parse` trims the text and then accepts one of four forms: the
 * bracketed form, a bare host, an unbracketed IPv6 literal, or host:port. `parseList` splits the
 * text on commas and runs `parse` on each item. `label` puts brackets around any host that
 * contains a colon.
 */
#include "teacher/TargetAddress.h"

#include <charconv>

#include "control/TextTrimming.h"
#include "net/PeerTransport.h"

namespace orvessa {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number from 1 to 65535: "80x", "0" and "70000" are all refused.
  if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string TargetAddress::label() const {
  const bool isIPv6 = host.find(':') != std::string::npos;
  return (isIPv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<TargetAddress> TargetAddress::parse(std::string_view text) {
  text = TextTrimming::trimmedWhitespaceAndNewlines(text);
  if (text.empty()) return std::nullopt;
  TargetAddress target{std::string(), PeerTransport::defaultPort};

  if (text.starts_with('[')) {
    const auto closing = text.find(']');
    // `closing == 1` means empty brackets, "[]".
    if (closing == std::string_view::npos || closing == 1) return std::nullopt;
    target.host = std::string(text.substr(1, closing - 1));
    const auto rest = text.substr(closing + 1);
    // "[::1]" on its own keeps the default port.
    if (rest.empty()) return target;
    if (!rest.starts_with(':')) return std::nullopt;
    const auto port = parsePort(rest.substr(1));
    if (!port) return std::nullopt;
    target.port = *port;
    return target;
  }

  const auto firstColon = text.find(':');
  if (firstColon == std::string_view::npos) {
    target.host = std::string(text);
    return target;
  }
  // Two colons or more without brackets: an IPv6 literal, which cannot also carry a port.
  if (text.find(':', firstColon + 1) != std::string_view::npos) {
    target.host = std::string(text);
    return target;
  }
  // ":80" has no host.
  if (firstColon == 0) return std::nullopt;
  const auto port = parsePort(text.substr(firstColon + 1));
  if (!port) return std::nullopt;
  target.host = std::string(text.substr(0, firstColon));
  target.port = *port;
  return target;
}

std::optional<std::vector<TargetAddress>> TargetAddress::parseList(std::string_view text) {
  std::vector<TargetAddress> targets;
  while (true) {
    const auto comma = text.find(',');
    // With no comma, `comma` is npos and `substr` takes the rest. An empty list, an empty item as
    // in "a,,b", or a trailing comma fails in `parse` after trimming, and that failure rejects the
    // whole list.
    const auto item = parse(text.substr(0, comma));
    if (!item) return std::nullopt;
    targets.push_back(*item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return targets;
}

}  // namespace orvessa
