#pragma once

#include <array>
#include <cstdint>

namespace orvessa {

// One picture in planar YUV 4:2:0 (Y, then Cb and Cr at half width and height), as a view of
// memory its producer owns: valid until the producer makes the next picture.
struct YuvPicture {
  int width = 0;
  int height = 0;
  std::array<const std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
};

}  // namespace orvessa
