#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

class PeerLink;

// The IPv4 addresses the student takes unsigned multicast video and sound from: those of its
// teacher links, and those the links name. Unsigned datagrams carry no classroom tag, so anyone
// on the group could otherwise show a picture or switch the sound.
//
// A link's own address is known from its socket (accepted), its target (dialled by address) or,
// for a link dialled by host name, from where the connection went. The teacher's multicast does
// not always leave from there: a teacher linked over IPv6 or Wi-Fi sends from its wired IPv4
// address, and a relay's students hear the teacher, not the relay. So a link may name the
// addresses the teacher's multicast comes from (a teacher its own interfaces, a relay its
// teacher's); they count like the link's own. Naming costs a stranger nothing it could not have
// by linking itself: names count only from a link whose commands pass the classroom gate, and a
// stranger's link counts with its own address anyway.
//
// A link counts only once a command from it has passed the classroom gate: with a PIN, a host
// without it never gets that far, however long it holds a connection open. Loopback addresses
// count only from a link that itself runs over loopback: a teacher elsewhere naming 127.0.0.1
// would open the group to any program on the student's own computer.
//
// Bounded: `maxNamedPerLink` names per link, `maxSources` addresses in all.
//
// Main queue only (the listener's).
class TeacherSourceAddresses {
 public:
  static constexpr std::size_t maxNamedPerLink = 8;
  static constexpr std::size_t maxSources = 32;

  // A new link and its peer's address; none when it is not known as IPv4 (a host name, IPv6).
  void linkOpened(const PeerLink& link, std::optional<std::uint32_t> address);
  // Where a link dialled without a known address reached. True when its counting addresses
  // changed.
  bool linkReached(const PeerLink& link, std::uint32_t address);
  // A command from `link` was admitted. True when this made its addresses count.
  bool commandAdmitted(const PeerLink& link);
  // The dotted addresses `link` names for the teacher's multicast, in place of those it named
  // before; texts that are no usable sender address are left out. True when its counting
  // addresses changed.
  bool linkNamed(const PeerLink& link, const std::vector<std::string>& sources);
  void linkClosed(const PeerLink& link);

  // The counting addresses of `links` (network byte order), each once, in the links' order: each
  // link's own, then those it named.
  std::vector<std::uint32_t> addresses(const std::vector<std::shared_ptr<PeerLink>>& links) const;

  // Whether `address` (network byte order) can be a multicast sender named by a link whose own
  // address is `linkAddress`.
  static bool isNameableSender(std::uint32_t address, std::optional<std::uint32_t> linkAddress);

 private:
  struct Entry {
    std::optional<std::uint32_t> address;
    std::vector<std::uint32_t> named;
    bool admitted = false;
  };
  std::map<const PeerLink*, Entry> entries_;
};

}  // namespace orvessa
