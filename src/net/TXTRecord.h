#pragma once

#include <map>
#include <string>

namespace orvessa {

// The key/value pairs of a DNS-SD TXT record. A key given without "=" has an empty value; of
// two entries with the same key the first counts (RFC 6763 §6.4).
using TXTRecord = std::map<std::string, std::string>;

}  // namespace orvessa
