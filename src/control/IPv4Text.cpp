/*
 * Formats a network-order IPv4 address as dotted text through inet_ntop, into a zeroed buffer.
 */
#include "control/IPv4Text.h"

#include <arpa/inet.h>

namespace orvessa {

std::string dottedIPv4(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr value{};
  value.s_addr = address;
  ::inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

}  // namespace orvessa
