#include "presentation/VideoImage.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

namespace orvessa {
namespace {

// Row starts aligned to a cache line, which the SIMD paths of the converters want.
constexpr std::size_t rowAlignment = 64;

// Memory of recently released pictures of one size. A new size (the stream changed resolution)
// lets go of the old size's memory. After `releaseAll` nothing is kept until a picture is made
// again: pictures of an ended stream that layers let go late do not pin memory either.
class PixelBufferPool {
 public:
  std::uint8_t* take(std::size_t bytes) {
    {
      std::lock_guard guard(lock_);
      keeping_ = true;
      if (bytes == bytes_ && !free_.empty()) {
        std::uint8_t* reused = free_.back();
        free_.pop_back();
        return reused;
      }
    }
    return static_cast<std::uint8_t*>(std::aligned_alloc(rowAlignment, bytes));
  }

  void releaseAll() {
    std::vector<std::uint8_t*> released;
    {
      std::lock_guard guard(lock_);
      keeping_ = false;
      released.swap(free_);
    }
    for (std::uint8_t* old : released) std::free(old);
  }

  std::size_t freeBytes() const {
    std::lock_guard guard(lock_);
    return bytes_ * free_.size();
  }

  void give(std::uint8_t* buffer, std::size_t bytes) {
    std::vector<std::uint8_t*> released;
    {
      std::lock_guard guard(lock_);
      if (bytes != bytes_) {
        released.swap(free_);
        bytes_ = bytes;
      }
      if (keeping_ && bytes <= VideoImage::maxReusableBytes &&
          free_.size() < VideoImage::maxReusableBuffers) {
        free_.push_back(buffer);
        buffer = nullptr;
      }
    }
    std::free(buffer);
    for (std::uint8_t* old : released) std::free(old);
  }

 private:
  mutable std::mutex lock_;
  std::size_t bytes_ = 0;
  bool keeping_ = true;
  std::vector<std::uint8_t*> free_;
};

// Never destroyed: pictures may be released during static destruction.
PixelBufferPool& pool() {
  static auto* shared = new PixelBufferPool;
  return *shared;
}

}  // namespace

void VideoImage::FreeDeleter::operator()(std::uint8_t* p) const {
  if (p != nullptr) pool().give(p, byteCount);
}

void VideoImage::releaseReusableMemory() { pool().releaseAll(); }

std::size_t VideoImage::reusableBytes() { return pool().freeBytes(); }

std::shared_ptr<VideoImage> VideoImage::allocate(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  const std::size_t rowBytes =
      (static_cast<std::size_t>(width) * bytesPerPixel + rowAlignment - 1) / rowAlignment *
      rowAlignment;
  if (rowBytes > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height)) {
    return nullptr;
  }
  const std::size_t bytes = rowBytes * static_cast<std::size_t>(height);
  // Not zeroed: every byte is written by the converter that fills the picture.
  std::uint8_t* pixels = pool().take(bytes);
  if (pixels == nullptr) return nullptr;
  return std::shared_ptr<VideoImage>(new VideoImage(
      width, height, rowBytes,
      std::unique_ptr<std::uint8_t[], FreeDeleter>(pixels, FreeDeleter{bytes})));
}

}  // namespace orvessa
