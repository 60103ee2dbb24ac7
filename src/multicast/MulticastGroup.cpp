#include "multicast/MulticastGroup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "control/IPv4Text.h"
#include "control/TextTrimming.h"

namespace orvessa {

std::optional<MulticastGroup> MulticastGroup::parse(std::string_view text) {
  const std::string_view trimmed = TextTrimming::trimmedWhitespaceAndNewlines(text);
  // The longest form inet_aton reads is four octal or hexadecimal parts; anything longer is not
  // an address.
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  // inet_aton stops at the first blank and takes what came before: "239.1.2.3 x" is no group.
  if (trimmed.find_first_of(" \t\r\n\v\f") != std::string_view::npos) return std::nullopt;
  const std::string terminated(trimmed);
  in_addr parsed{};
  if (::inet_aton(terminated.c_str(), &parsed) == 0) return std::nullopt;
  if (parsed.s_addr == INADDR_NONE) return std::nullopt;
  return MulticastGroup{parsed.s_addr};
}

bool MulticastGroup::isInMulticastRange() const {
  const auto firstByte = ntohl(address) >> 24;
  return firstByte >= 224 && firstByte <= 239;
}

std::string MulticastGroup::dottedText() const { return dottedIPv4(address); }

}  // namespace orvessa
