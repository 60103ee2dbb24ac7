#pragma once

#include <optional>
#include <string_view>

namespace orvessa {

// What a node is in the classroom: written as its text in greetings, service records and relay
// payloads.
enum class PeerNodeRole { teacher, relay, student };

// "teacher", "relay", "student".
std::string_view roleText(PeerNodeRole role);
// The exact text, as a JSON value carries it (case-sensitive).
std::optional<PeerNodeRole> peerNodeRoleFromText(std::string_view text);
// A word typed or sent loosely: blanks and line breaks around it and capitals are forgiven.
std::optional<PeerNodeRole> peerNodeRoleFromWord(std::string_view word);

}  // namespace orvessa
