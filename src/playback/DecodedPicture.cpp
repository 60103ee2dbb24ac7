/*
 * Wraps a new AVFrame that references a decoded frame's buffers in a shared_ptr, so copies of a
 * DecodedPicture share one reference, released when the last copy goes.
 */
#include "playback/DecodedPicture.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace orvessa {

std::optional<DecodedPicture> DecodedPicture::referencing(const AVFrame& frame) {
  AVFrame* copy = av_frame_alloc();
  if (copy == nullptr) return std::nullopt;
  if (av_frame_ref(copy, &frame) < 0) {
    av_frame_free(&copy);
    return std::nullopt;
  }
  return DecodedPicture(std::shared_ptr<AVFrame>(copy, [](AVFrame* f) { av_frame_free(&f); }));
}

int DecodedPicture::width() const { return frame_->width; }
int DecodedPicture::height() const { return frame_->height; }

}  // namespace orvessa
