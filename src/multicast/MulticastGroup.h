#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

// A multicast group as a person writes it, read one way by the window, the stored preference,
// the receiver and the teacher tool: every form the system's own tools take for an IPv4 address
// (inet_aton: "239.1" is 239.0.0.1, "239.1.2" is 239.1.0.2), blanks around it ignored, and given
// back in full dotted form, which is what is joined, logged and shown. 255.255.255.255 is no
// group: other readers cannot tell it from their error value.
struct MulticastGroup {
  std::uint32_t address = 0;  // network byte order

  static std::optional<MulticastGroup> parse(std::string_view text);
  // 224.0.0.0 to 239.255.255.255.
  bool isInMulticastRange() const;
  std::string dottedText() const;
};

}  // namespace orvessa
