#pragma once

#include <map>
#include <string>

namespace orvessa {

// The key/value pairs of a DNS-SD TXT record. A key given without "=" has an empty value; a
// key appears once.
using TXTRecord = std::map<std::string, std::string>;

}  // namespace orvessa
