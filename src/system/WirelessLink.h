#pragma once

namespace orvessa {

// Whether the computer has a Wi-Fi interface, and whether one is up (joined to a network).
enum class WirelessLink { absent, down, up };

}  // namespace orvessa
