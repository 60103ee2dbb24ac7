#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvessa {

// An immutable message shared by every link that sends it: a fan-out to many peers hands each
// one the same bytes instead of a copy.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedBytes makeSharedBytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace orvessa
