#include "node/TeacherSourceAddresses.h"

#include <algorithm>

namespace orvessa {

void TeacherSourceAddresses::linkOpened(const PeerLink& link,
                                        std::optional<std::uint32_t> address) {
  // A new link may reuse the memory of one already gone: it starts unheard.
  entries_[&link] = Entry{address, false};
}

bool TeacherSourceAddresses::commandAdmitted(const PeerLink& link) {
  const auto entry = entries_.find(&link);
  if (entry == entries_.end() || entry->second.admitted) return false;
  entry->second.admitted = true;
  return entry->second.address.has_value();
}

void TeacherSourceAddresses::linkClosed(const PeerLink& link) { entries_.erase(&link); }

std::vector<std::uint32_t> TeacherSourceAddresses::addresses(
    const std::vector<std::shared_ptr<PeerLink>>& links) const {
  std::vector<std::uint32_t> found;
  for (const auto& link : links) {
    const auto entry = entries_.find(link.get());
    if (entry == entries_.end() || !entry->second.admitted || !entry->second.address) continue;
    if (std::find(found.begin(), found.end(), *entry->second.address) == found.end()) {
      found.push_back(*entry->second.address);
    }
  }
  return found;
}

}  // namespace orvessa
