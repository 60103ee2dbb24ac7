/*
 * Turns a decoded picture into a BGRA VideoImage of the same size through libswscale. A hardware
 * surface is first copied into a frame in memory. The colour matrix and range come from the
 * picture's tags, or from its height when it is untagged. One process-wide conversion context
 * applies them and is rebuilt only when size, format, matrix or range change.
 */
#include "playback/H264Decoder.h"

#include <mutex>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace orvessa {
namespace {

int matrixFor(const AVFrame& frame) {
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      // Untagged: what encoders assume for the size.
      return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

bool isFullRange(const AVFrame& frame) {
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
      return true;
    default:
      return frame.color_range == AVCOL_RANGE_JPEG;
  }
}

// The one conversion context, reused while pictures keep their size, format and colours. Pictures
// are converted on the decode queue only, so the lock is never contended.
class PictureConverter {
 public:
  ~PictureConverter() { sws_freeContext(context_); }

  bool convert(const AVFrame& source, VideoImage& image) {
    std::lock_guard guard(lock_);
    const auto format = static_cast<AVPixelFormat>(source.format);
    SwsContext* context =
        sws_getCachedContext(context_, source.width, source.height, format, image.width(),
                             image.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr,
                             nullptr);
    if (context == nullptr) {
      // The cache is cleared so the next picture asks for a fresh context instead of passing this
      // pointer again.
      context_ = nullptr;
      return false;
    }
    const int matrix = matrixFor(source);
    const bool fullRange = isFullRange(source);
    // A newly built context carries default colour details, so they are set again whenever the
    // context changes, and also when only the matrix or range does.
    if (context != context_ || matrix != matrix_ || fullRange != fullRange_) {
      context_ = context;
      matrix_ = matrix;
      fullRange_ = fullRange;
      // The output uses swscale's default coefficients at full range, with brightness 0 and with
      // contrast and saturation 1<<16, which is 1.0 in 16.16 fixed point.
      sws_setColorspaceDetails(context_, sws_getCoefficients(matrix), fullRange ? 1 : 0,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    uint8_t* destination[4] = {image.data(), nullptr, nullptr, nullptr};
    int destinationStride[4] = {static_cast<int>(image.bytesPerRow()), 0, 0, 0};
    const int rows = sws_scale(context_, source.data, source.linesize, 0, source.height,
                               destination, destinationStride);
    // sws_scale returns the height of the output it wrote, so anything short of the image's full
    // height counts as failure.
    return rows == image.height();
  }

 private:
  std::mutex lock_;
  SwsContext* context_ = nullptr;
  int matrix_ = -1;
  bool fullRange_ = false;
};

PictureConverter& sharedConverter() {
  static PictureConverter converter;
  return converter;
}

}  // namespace

VideoImageRef H264Decoder::makeVideoImage(const DecodedPicture& picture) {
  const AVFrame* source = &picture.frame();
  if (source->width <= 0 || source->height <= 0) return nullptr;

  // A hardware surface comes to memory first.
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> downloaded(nullptr, [](AVFrame* f) {
    av_frame_free(&f);
  });
  if (source->hw_frames_ctx != nullptr) {
    downloaded.reset(av_frame_alloc());
    if (!downloaded || av_hwframe_transfer_data(downloaded.get(), source, 0) < 0) return nullptr;
    // Copying the properties carries colorspace and color_range over, so matrixFor and isFullRange
    // read the source's tags.
    av_frame_copy_props(downloaded.get(), source);
    source = downloaded.get();
  }

  auto image = VideoImage::allocate(source->width, source->height);
  if (!image || !sharedConverter().convert(*source, *image)) return nullptr;
  return image;
}

}  // namespace orvessa
