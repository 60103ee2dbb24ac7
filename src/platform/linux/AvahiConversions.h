#pragma once

#include <string>
#include <string_view>

#include "net/TXTRecord.h"

struct AvahiStringList;

namespace orvessa::AvahiConversions {

// Avahi writes types and domains without the final dot ("_classroom-ctrl._tcp", "local").
std::string withoutFinalDot(std::string_view name);
// DNS-SD instance names are at most 63 bytes: longer ones are cut at a character boundary.
std::string instanceName(std::string_view name);
// The TXT record as Avahi's list ("key=value" each); the caller frees it (avahi_string_list_free).
AvahiStringList* stringList(const TXTRecord& txt);
// Avahi's TXT list as key/value pairs; a key without "=" gets an empty value, and of two
// entries with the same key the one Avahi's own lookup (avahi_string_list_find) finds counts.
TXTRecord txtRecord(AvahiStringList* list);

}  // namespace orvessa::AvahiConversions
