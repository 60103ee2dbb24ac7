#pragma once

#include <cstdint>

namespace orvessa {

// How much of the desktop stays usable while this application is in front. The bit values are
// those of the macOS presentation options, so the kiosk set reads as the same number (0x17A)
// on every platform; each window system maps the bits to what it can do.
struct PresentationOptions {
  enum Bit : std::uint32_t {
    hideDock = 1u << 1,  // docks and panels
    hideMenuBar = 1u << 3,
    disableSystemMenu = 1u << 4,
    disableProcessSwitching = 1u << 5,
    disableForceQuit = 1u << 6,
    disableHideApplication = 1u << 8,
  };

  std::uint32_t bits = 0;

  static constexpr PresentationOptions none() { return {}; }
  static constexpr PresentationOptions kiosk() {
    return {hideDock | hideMenuBar | disableSystemMenu | disableProcessSwitching |
            disableForceQuit | disableHideApplication};
  }

  constexpr bool contains(Bit bit) const { return (bits & bit) != 0; }
  constexpr bool operator==(const PresentationOptions&) const = default;
};

static_assert(PresentationOptions::kiosk().bits == 0x17A);

}  // namespace orvessa
