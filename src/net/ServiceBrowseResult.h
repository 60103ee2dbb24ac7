#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/ServiceEndpoint.h"
#include "net/TXTRecord.h"

namespace orvessa {

// One service found by browsing, with what resolving it told: its TXT record (none when the
// result carries no TXT data) and where to dial it.
struct ServiceBrowseResult {
  ServiceEndpoint endpoint;
  std::optional<TXTRecord> txt;
  // The host's address as text ("192.168.1.20", "fe80::1%eth0"); empty when not resolved.
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const ServiceBrowseResult&) const = default;
};

}  // namespace orvessa
