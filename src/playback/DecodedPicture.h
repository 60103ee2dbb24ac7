#pragma once

#include <memory>
#include <optional>

struct AVFrame;

namespace orvessa {

// One picture as the decoder produced it, in the decoder's own layout (planar YCbCr in memory, or
// a hardware surface). It holds a reference to the decoder's buffer, not a copy; it becomes a
// picture for the layers only through `H264Decoder::makeVideoImage`.
class DecodedPicture {
 public:
  // Takes a new reference to `frame`'s buffers; none when that fails (out of memory).
  static std::optional<DecodedPicture> referencing(const AVFrame& frame);

  int width() const;
  int height() const;
  const AVFrame& frame() const { return *frame_; }

 private:
  explicit DecodedPicture(std::shared_ptr<AVFrame> frame) : frame_(std::move(frame)) {}
  std::shared_ptr<AVFrame> frame_;
};

}  // namespace orvessa
