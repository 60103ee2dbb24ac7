#pragma once

#include <cstdint>
#include <string>

#include "net/TXTRecord.h"

namespace orvessa {

// What a listener asks to be announced: the instance name, the service type and domain in
// DNS-SD notation (a trailing dot is allowed), the port it listens on and its TXT record.
struct PublishedService {
  std::string name;
  std::string type;
  std::string domain;
  std::uint16_t port = 0;
  TXTRecord txt;

  bool operator==(const PublishedService&) const = default;
};

}  // namespace orvessa
