// A teacher's set-admin-password command brings arbitrary bytes to the minimum-length count,
// and the preference file brings arbitrary text to the hex decoder: neither may read out of
// bounds, and both must keep their basic promises for any input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/GraphemeClusters.h"
#include "guard/HexText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::size_t characters = orvessa::GraphemeClusters::count(text);
  if (characters > size || (size > 0 && characters == 0)) std::abort();

  const auto bytes = orvessa::HexText::decode(text);
  if (bytes.size() > size / 2) std::abort();
  if (!bytes.empty()) {
    // Whatever decoded must decode again to the same bytes from its own encoding.
    if (orvessa::HexText::decode(orvessa::HexText::encode(bytes)) != bytes) std::abort();
  }
  return 0;
}
