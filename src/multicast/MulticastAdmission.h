#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "multicast/MulticastStreamKey.h"

namespace orvessa {

// Which datagrams a multicast receiver takes:
// - every sender (the default, and the only choice without a classroom PIN or teacher address);
// - only those from the given senders (IPv4, network byte order): the teacher's addresses (its
//   links', those they name, a lone sender taken after a start), which anyone on the network can
//   forge with a raw socket;
// - only those carrying a valid tag of one signed stream (MulticastDatagramTag), whatever their
//   source address: only holders of the classroom PIN can make one.
class MulticastAdmission {
 public:
  MulticastAdmission() = default;
  MulticastAdmission(std::nullopt_t) {}  // NOLINT: every sender, as an absent list always meant
  MulticastAdmission(std::vector<std::uint32_t> sources)  // NOLINT: a list is these senders
      : sources_(std::move(sources)) {}
  static MulticastAdmission signedStream(const MulticastStreamKey& stream);

  // None: no list (every sender, or a signed stream).
  const std::optional<std::vector<std::uint32_t>>& sources() const { return sources_; }
  const std::optional<MulticastStreamKey>& stream() const { return stream_; }
  bool takesSender(std::uint32_t address) const;

  // For log lines and test messages; never shows the key.
  std::string description() const;

  friend bool operator==(const MulticastAdmission&, const MulticastAdmission&) = default;
  // How test frameworks print one: the description.
  friend void PrintTo(const MulticastAdmission& admission, std::ostream* out);

 private:
  std::optional<std::vector<std::uint32_t>> sources_;
  std::optional<MulticastStreamKey> stream_;
};

}  // namespace orvessa
