#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvessa {

// Every packet and message is a plain byte sequence: owned as Bytes, read through a ByteView.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace orvessa
