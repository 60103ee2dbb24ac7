/*
 * Converts between the program's names and TXT records and the forms Avahi takes: types without a
 * final dot, instance names cut to 63 bytes, and TXT records to and from AvahiStringList.
 */
#include "platform/linux/AvahiConversions.h"

#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <vector>

namespace orvessa::AvahiConversions {

namespace {
constexpr std::size_t maxInstanceNameBytes = 63;
}

std::string withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string instanceName(std::string_view name) {
  if (name.size() <= maxInstanceNameBytes) return std::string(name);
  std::size_t end = maxInstanceNameBytes;
  // Step back over UTF-8 continuation bytes so no character is cut in half.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

AvahiStringList* stringList(const TXTRecord& txt) {
  AvahiStringList* list = nullptr;
  // Avahi prepends; adding in reverse keeps the record in key order.
  for (auto entry = txt.rbegin(); entry != txt.rend(); ++entry) {
    list = avahi_string_list_add_pair(list, entry->first.c_str(), entry->second.c_str());
  }
  return list;
}

TXTRecord txtRecord(AvahiStringList* list) {
  TXTRecord txt;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    // Entries that cannot be split are skipped; emplace keeps the first of duplicate keys.
    if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
    txt.emplace(key, value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  return txt;
}

}  // namespace orvessa::AvahiConversions
