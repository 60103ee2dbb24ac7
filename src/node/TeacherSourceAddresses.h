#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace orvessa {

class PeerLink;

// The IPv4 addresses the student takes multicast video and sound from: those of its teacher
// links. Multicast datagrams carry no classroom tag, so anyone on the group could otherwise show
// a picture or switch the sound; a teacher link's address is known from its socket (accepted) or
// its target (dialled). A link counts only once a command from it has passed the classroom gate:
// with a PIN, a host without it never gets that far, however long it holds a connection open.
//
// Main queue only (the listener's).
class TeacherSourceAddresses {
 public:
  // A new link and its peer's address; none when it is not known as IPv4 (a host name, IPv6).
  void linkOpened(const PeerLink& link, std::optional<std::uint32_t> address);
  // A command from `link` was admitted. True when this made its address count.
  bool commandAdmitted(const PeerLink& link);
  void linkClosed(const PeerLink& link);

  // The counting addresses of `links` (network byte order), each once, in the links' order.
  std::vector<std::uint32_t> addresses(const std::vector<std::shared_ptr<PeerLink>>& links) const;

 private:
  struct Entry {
    std::optional<std::uint32_t> address;
    bool admitted = false;
  };
  std::map<const PeerLink*, Entry> entries_;
};

}  // namespace orvessa
