#include "playback/VideoImage.h"

#include <cstdlib>
#include <limits>

namespace orvessa {
namespace {

// Row starts aligned to a cache line, which the SIMD paths of the converters want.
constexpr std::size_t rowAlignment = 64;

}  // namespace

void VideoImage::FreeDeleter::operator()(std::uint8_t* p) const { std::free(p); }

std::shared_ptr<VideoImage> VideoImage::allocate(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  const std::size_t rowBytes =
      (static_cast<std::size_t>(width) * bytesPerPixel + rowAlignment - 1) / rowAlignment *
      rowAlignment;
  if (rowBytes > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height)) {
    return nullptr;
  }
  // Not zeroed: every byte is written by the converter that fills the picture.
  auto* pixels = static_cast<std::uint8_t*>(
      std::aligned_alloc(rowAlignment, rowBytes * static_cast<std::size_t>(height)));
  if (pixels == nullptr) return nullptr;
  return std::shared_ptr<VideoImage>(
      new VideoImage(width, height, rowBytes, std::unique_ptr<std::uint8_t[], FreeDeleter>(pixels)));
}

}  // namespace orvessa
