#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvessa {

// The states a link's transport passes through; `error` is set for waiting and failed.
struct TransportState {
  enum class Kind { setup, waiting, preparing, ready, failed, cancelled };

  Kind kind = Kind::setup;
  std::string error;
  // A failure of an accepted connection's setup that the authentication-failure throttle has
  // taken, to log once per source with the others: the link writes no line of its own for it.
  bool isLoggedPerSource = false;
  // Ready: the IPv4 address (network byte order) of the far end as the connection reached it,
  // an IPv4-mapped IPv6 one included; none over IPv6 or when the system cannot say. A link dialled
  // by host name learns only here where it went.
  std::optional<std::uint32_t> peerIPv4 = std::nullopt;

  bool isReady() const { return kind == Kind::ready; }
  bool isFinal() const { return kind == Kind::failed || kind == Kind::cancelled; }
  static const char* name(Kind kind);
};

}  // namespace orvessa
