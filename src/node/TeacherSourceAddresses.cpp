/*
 * Keeps one entry per link, keyed by the link object's address: its own IPv4 address, the
 * addresses it named, and whether a command from it was admitted. The mutators return true only
 * when an admitted link's counting addresses changed, and addresses() gathers from admitted links
 * alone.
 */
#include "node/TeacherSourceAddresses.h"

#include <arpa/inet.h>

#include <algorithm>

#include "multicast/MulticastTransport.h"

namespace orvessa {
namespace {

bool isLoopback(std::uint32_t address) { return (ntohl(address) >> 24) == 127; }

}  // namespace

void TeacherSourceAddresses::linkOpened(const PeerLink& link,
                                        std::optional<std::uint32_t> address) {
  // A new link may reuse the memory of one already gone: it starts unheard.
  entries_[&link] = Entry{address, {}, false};
}

bool TeacherSourceAddresses::linkReached(const PeerLink& link, std::uint32_t address) {
  const auto entry = entries_.find(&link);
  // An address already known, from the socket or a dotted target, is kept; only a link still
  // without one takes where it reached, and before admission that counts as no change.
  if (entry == entries_.end() || entry->second.address) return false;
  entry->second.address = address;
  return entry->second.admitted;
}

bool TeacherSourceAddresses::commandAdmitted(const PeerLink& link) {
  const auto entry = entries_.find(&link);
  if (entry == entries_.end() || entry->second.admitted) return false;
  entry->second.admitted = true;
  // Admission reports a change only if the link brings something to count, its own address or
  // named ones.
  return entry->second.address.has_value() || !entry->second.named.empty();
}

bool TeacherSourceAddresses::isNameableSender(std::uint32_t address,
                                              std::optional<std::uint32_t> linkAddress) {
  const std::uint32_t first = ntohl(address) >> 24;
  // "This network" and the multicast and reserved ranges send no datagrams of their own.
  if (first == 0 || first >= 224) return false;
  return !isLoopback(address) || (linkAddress && isLoopback(*linkAddress));
}

bool TeacherSourceAddresses::linkNamed(const PeerLink& link,
                                       const std::vector<std::string>& sources) {
  const auto entry = entries_.find(&link);
  if (entry == entries_.end()) return false;
  std::vector<std::uint32_t> named;
  for (const auto& text : sources) {
    // The cap counts kept addresses only: unparsable, refused and repeated texts use no place.
    if (named.size() == maxNamedPerLink) break;
    const auto address = MulticastTransport::parseDottedIPv4(text);
    if (!address || !isNameableSender(*address, entry->second.address)) continue;
    if (std::find(named.begin(), named.end(), *address) == named.end()) named.push_back(*address);
  }
  // The comparison follows order, so the same addresses named in another order count as a change.
  if (named == entry->second.named) return false;
  entry->second.named = std::move(named);
  return entry->second.admitted;
}

void TeacherSourceAddresses::linkClosed(const PeerLink& link) { entries_.erase(&link); }

std::vector<std::uint32_t> TeacherSourceAddresses::addresses(
    const std::vector<std::shared_ptr<PeerLink>>& links) const {
  std::vector<std::uint32_t> found;
  const auto add = [&found](std::uint32_t address) {
    // Beyond maxSources the later links' addresses are dropped, so earlier links in the given
    // order win.
    if (found.size() < maxSources &&
        std::find(found.begin(), found.end(), address) == found.end()) {
      found.push_back(address);
    }
  };
  for (const auto& link : links) {
    const auto entry = entries_.find(link.get());
    if (entry == entries_.end() || !entry->second.admitted) continue;
    if (entry->second.address) add(*entry->second.address);
    for (const std::uint32_t address : entry->second.named) add(address);
  }
  return found;
}

}  // namespace orvessa
