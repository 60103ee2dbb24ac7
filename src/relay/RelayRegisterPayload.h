#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "control/PeerNodeRole.h"

namespace orvessa {

// What a node tells its upstream when it registers (the payload of relayRegister), and what a
// node says of itself in its greeting where it says more than a role word.
struct RelayRegisterPayload {
  // At most this many `multicastSources` are read; the rest of a longer list is ignored.
  static constexpr std::size_t maxMulticastSources = 8;

  PeerNodeRole role = PeerNodeRole::student;
  std::string nodeID;
  std::string nodeName;
  // The port on which a relay accepts its own downstream links.
  std::optional<std::uint16_t> listenPort;
  std::optional<std::int64_t> relaySlot;
  // Never set by this system's relay engine; read when a peer sends it.
  std::optional<bool> supportsDualDisplay;
  // Dotted IPv4 addresses the teacher's multicast may come from: a teacher names its own
  // interfaces in its greeting, a relay tells its students its teacher's. Peers that do not know
  // the key ignore it; omitted when empty.
  std::vector<std::string> multicastSources;

  nlohmann::json toJSON() const;
  static std::optional<RelayRegisterPayload> fromJSON(const nlohmann::json& value);
  static std::optional<RelayRegisterPayload> fromJSONText(std::string_view text);

  // The lenient reader: the JSON object, or a bare role word ("Student" with blanks around it),
  // which stands for a payload of that role sent under the envelope's sender ID and name. None
  // for an absent or blank payload and for anything else.
  static std::optional<RelayRegisterPayload> decode(const std::optional<std::string>& payload,
                                                    std::string_view fallbackSenderID,
                                                    std::string_view fallbackSenderName);

  bool operator==(const RelayRegisterPayload&) const = default;
};

}  // namespace orvessa
