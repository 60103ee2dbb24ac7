#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvessa {

// Text a peer chose (a sender's name, a payload), made safe to write into a log: any peer on the
// classroom network can send what it likes, and a line feed in a name would otherwise write a
// well-formed forged line, an escape sequence would repaint a technician's terminal, and a
// megabyte of name would rotate the whole diagnostic history away. Any thread.
struct PeerText {
  // Longest peer text a log line keeps, in bytes; longer text is cut and ends with "…".
  static constexpr std::size_t maxLogBytes = 256;

  // Control characters (C0, DEL, C1), line and paragraph separators, and bytes that are not
  // UTF-8 (lone surrogates included) each become "?"; the rest is cut to `maxBytes` on a
  // character boundary.
  static std::string forLog(std::string_view text, std::size_t maxBytes = maxLogBytes);

  // Longest peer text (a name, an identifier) a node keeps in its state, in bytes.
  static constexpr std::size_t maxStoredBytes = 256;

  // `text` cut to at most `maxBytes`, never inside a UTF-8 sequence, and otherwise unchanged:
  // what a node keeps of a name or identifier a peer chose, so a megabyte of name costs it no
  // more than a short one. Identifiers stay comparable, so nothing is replaced.
  static std::string cut(std::string_view text, std::size_t maxBytes = maxStoredBytes);

  PeerText() = delete;
};

}  // namespace orvessa
