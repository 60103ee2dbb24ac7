// Any bytes as a per-display packet and as display-descriptor JSON: never a crash, and whatever
// decodes encodes back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "packets/DisplayDescriptor.h"
#include "packets/MultiDisplayStreamPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvessa::DisplayDescriptor;
  using orvessa::MultiDisplayStreamPacket;
  if (const auto packet = MultiDisplayStreamPacket::unpack(orvessa::ByteView(data, size))) {
    const auto again = MultiDisplayStreamPacket::unpack(packet->pack());
    if (!again || *again != *packet) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto display = DisplayDescriptor::decodeJSON(text)) {
    (void)display->displayTitle();
    const auto again = DisplayDescriptor::decodeJSON(display->encodeJSON());
    if (!again || *again != *display) __builtin_trap();
  }
  return 0;
}
