#pragma once

#include <cstdint>
#include <string>

namespace orvessa {

// An IPv4 address (network byte order) in dotted form, as logs, payloads and the window show it.
std::string dottedIPv4(std::uint32_t address);

}  // namespace orvessa
