/*
 * Converts classroom roles to and from their text: exact matching for JSON values, and forgiving
 * of capitals and surrounding whitespace for typed words.
 */
#include "control/PeerNodeRole.h"

#include "control/TextTrimming.h"

namespace orvessa {

std::string_view roleText(PeerNodeRole role) {
  switch (role) {
    case PeerNodeRole::teacher: return "teacher";
    case PeerNodeRole::relay: return "relay";
    case PeerNodeRole::student: return "student";
  }
  // Reached only for a value outside the three cases, which gets an empty text.
  return {};
}

std::optional<PeerNodeRole> peerNodeRoleFromText(std::string_view text) {
  for (const auto role : {PeerNodeRole::teacher, PeerNodeRole::relay, PeerNodeRole::student}) {
    if (roleText(role) == text) return role;
  }
  return std::nullopt;
}

std::optional<PeerNodeRole> peerNodeRoleFromWord(std::string_view word) {
  return peerNodeRoleFromText(
      TextTrimming::asciiLowercased(TextTrimming::trimmedWhitespaceAndNewlines(word)));
}

}  // namespace orvessa
