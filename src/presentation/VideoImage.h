#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvessa {

// A decoded broadcast picture as the display layers show it: packed 32-bit pixels, bytes B, G, R,
// A in memory (alpha always 255), rows `bytesPerRow` apart. Made once per shown picture and then
// shared, never copied, by every layer that shows it.
class VideoImage {
 public:
  static constexpr std::size_t bytesPerPixel = 4;

  // Uninitialised pixels, rows aligned for the converters; null when the size is not positive or
  // the memory cannot be had. The memory of pictures of the same size is reused: a stream makes
  // one picture per frame, and handing each one's memory back to the allocator would leave it
  // scattered over the allocator's per-thread arenas (the decode queue moves between threads),
  // growing resident memory by several pictures.
  static std::shared_ptr<VideoImage> allocate(int width, int height);
  // Free picture memory kept for reuse, and the largest picture whose memory is kept (a 5K
  // screen); memory of a larger one goes back to the system at once.
  static constexpr std::size_t maxReusableBuffers = 2;
  static constexpr std::size_t maxReusableBytes = 64u << 20;
  // Gives the free picture memory kept for reuse back to the system, and with it that of every
  // picture released from now on until the next one is allocated: a stream that ended leaves
  // nothing pinned, even by pictures a layer lets go late. Any thread.
  static void releaseReusableMemory();
  // Bytes of free picture memory kept for reuse now, for tests and diagnostics.
  static std::size_t reusableBytes();

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::uint8_t* row(int y) { return pixels_.get() + bytesPerRow_ * static_cast<std::size_t>(y); }
  const std::uint8_t* row(int y) const {
    return pixels_.get() + bytesPerRow_ * static_cast<std::size_t>(y);
  }
  std::uint8_t* data() { return pixels_.get(); }
  const std::uint8_t* data() const { return pixels_.get(); }
  std::size_t byteCount() const { return bytesPerRow_ * static_cast<std::size_t>(height_); }

  struct Pixel {
    std::uint8_t r, g, b, a;
  };
  Pixel pixel(int x, int y) const {
    const std::uint8_t* p = row(y) + bytesPerPixel * static_cast<std::size_t>(x);
    return Pixel{p[2], p[1], p[0], p[3]};
  }

 private:
  // Returns the memory for reuse, or frees it.
  struct FreeDeleter {
    std::size_t byteCount = 0;
    void operator()(std::uint8_t* p) const;
  };
  VideoImage(int width, int height, std::size_t bytesPerRow,
             std::unique_ptr<std::uint8_t[], FreeDeleter> pixels)
      : width_(width), height_(height), bytesPerRow_(bytesPerRow), pixels_(std::move(pixels)) {}

  int width_;
  int height_;
  std::size_t bytesPerRow_;
  std::unique_ptr<std::uint8_t[], FreeDeleter> pixels_;
};

using VideoImageRef = std::shared_ptr<const VideoImage>;

}  // namespace orvessa
