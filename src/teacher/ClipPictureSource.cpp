/*
 * Decodes an H.264 clip to YUV 4:2:0 pictures. `open` builds the decoder and decodes the first
 * picture to fix the size, and the first `next` hands out that same picture before decoding any
 * more. `decodeNext` feeds access units from the reader into the decoder until a picture comes
 * out, and at the end of the file drains it with an empty packet. `view` makes a picture that
 * borrows the planes of `decoded` or `converted`, which the next decode or conversion replaces.
 * `rewind` restarts the reader and opens a fresh decoder.
 */
#include "teacher/ClipPictureSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace orvessa {

struct ClipPictureSource::Impl {
  std::unique_ptr<AnnexBReader> reader;
  AVCodecContext* decoder = nullptr;
  AVFrame* decoded = nullptr;
  AVPacket* packet = nullptr;
  // Pictures of another layout, converted.
  SwsContext* converter = nullptr;
  AVFrame* converted = nullptr;
  // The first picture, decoded by `open` and handed out by the first `next`.
  bool holdingFirst = false;
  bool draining = false;
  int width = 0;
  int height = 0;
  std::string problem;

  ~Impl() {
    sws_freeContext(converter);
    av_frame_free(&converted);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
  }

  // Freeing the previous decoder first means a rewind also drops any pictures it held back. Low
  // delay and slice threads (a count of 0 lets libavcodec choose) avoid the extra pictures of
  // delay that frame threads add.
  bool openDecoder() {
    avcodec_free_context(&decoder);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return false;
    decoder = avcodec_alloc_context3(codec);
    if (decoder == nullptr) return false;
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    decoder->thread_type = FF_THREAD_SLICE;
    decoder->thread_count = 0;
    draining = false;
    return avcodec_open2(decoder, codec, nullptr) >= 0;
  }

  // The next decoded picture of the clip in `decoded`; false at its end.
  bool decodeNext() {
    for (;;) {
      const int received = avcodec_receive_frame(decoder, decoded);
      if (received >= 0) return true;
      // Only EAGAIN, the decoder asking for more input, leads to feeding it. Once draining has
      // begun nothing more can be fed, so that ends the clip too.
      if (received != AVERROR(EAGAIN)) return false;  // the end, after draining
      if (draining) return false;
      auto unit = reader->next();
      if (!unit) {
        // The decoder may still hold pictures back (a clip with B-frames).
        draining = true;
        avcodec_send_packet(decoder, nullptr);
        continue;
      }
      Bytes annexB = unit->annexB();
      const std::size_t size = annexB.size();
      // The decoder may read past the end of its input, so the bytes are followed by zeroed
      // padding that `size` excludes. The packet borrows this local buffer only for the send, and
      // is emptied afterwards so it never points at it again.
      annexB.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      packet->data = annexB.data();
      packet->size = static_cast<int>(size);
      // A picture the decoder cannot take (a broken one in the clip) is skipped.
      avcodec_send_packet(decoder, packet);
      packet->data = nullptr;
      packet->size = 0;
    }
  }

  std::optional<YuvPicture> view() {
    const auto format = static_cast<AVPixelFormat>(decoded->format);
    // Odd sides are rounded down to even, so 1921x1081 becomes 1920x1080. Every picture must match
    // the size fixed by `open` after this rounding.
    const int w = decoded->width & ~1;
    const int h = decoded->height & ~1;
    if (w != width || h != height) {
      problem = "the clip changes its picture size, which a live stream cannot follow";
      return std::nullopt;
    }
    const AVFrame* source = decoded;
    // YUVJ420P has the same plane layout as YUV420P and passes through unconverted. Other formats
    // are scaled to the even size, and sws_getCachedContext reuses the converter while its input
    // stays the same.
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
      converter = sws_getCachedContext(converter, decoded->width, decoded->height, format, w, h,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (converter == nullptr || !ensureConverted()) {
        problem = "cannot convert the clip's pictures to YUV 4:2:0";
        return std::nullopt;
      }
      sws_scale(converter, decoded->data, decoded->linesize, 0, decoded->height, converted->data,
                converted->linesize);
      source = converted;
    }
    YuvPicture picture;
    picture.width = w;
    picture.height = h;
    // The picture borrows the three plane pointers and strides; no pixel data is copied.
    for (int plane = 0; plane < 3; ++plane) {
      picture.planes[plane] = source->data[plane];
      picture.strides[plane] = source->linesize[plane];
    }
    return picture;
  }

  bool ensureConverted() {
    if (converted != nullptr) return true;
    converted = av_frame_alloc();
    if (converted == nullptr) return false;
    converted->format = AV_PIX_FMT_YUV420P;
    // Allocated once at the size fixed by `open`; `view` has already checked that w and h equal
    // it.
    converted->width = width;
    converted->height = height;
    return av_frame_get_buffer(converted, 0) >= 0;
  }
};

ClipPictureSource::ClipPictureSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClipPictureSource::~ClipPictureSource() = default;

std::unique_ptr<ClipPictureSource> ClipPictureSource::open(std::unique_ptr<AnnexBReader> reader,
                                                           std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->reader = std::move(reader);
  impl->decoded = av_frame_alloc();
  impl->packet = av_packet_alloc();
  if (!impl->decoded || !impl->packet || !impl->openDecoder()) {
    error = "cannot open libavcodec's H.264 decoder";
    return nullptr;
  }
  if (!impl->decodeNext()) {
    error = "no picture of the clip decodes";
    return nullptr;
  }
  // A 1366x769 clip gives 1366x768. The minimum of 16 is checked after rounding, so 17x17 passes
  // as 16x16.
  impl->width = impl->decoded->width & ~1;
  impl->height = impl->decoded->height & ~1;
  if (impl->width < 16 || impl->height < 16) {
    error = "the clip's pictures (" + std::to_string(impl->decoded->width) + "x" +
            std::to_string(impl->decoded->height) + ") are too small to encode";
    return nullptr;
  }
  // The first picture stays in `decoded`; without this flag the first `next` would decode over it
  // and lose it.
  impl->holdingFirst = true;
  return std::unique_ptr<ClipPictureSource>(new ClipPictureSource(std::move(impl)));
}

std::optional<YuvPicture> ClipPictureSource::next() {
  Impl& s = *impl_;
  // A problem belongs only to the call that met it.
  s.problem.clear();
  if (s.holdingFirst) {
    s.holdingFirst = false;
    return s.view();
  }
  if (!s.decodeNext()) return std::nullopt;
  return s.view();
}

bool ClipPictureSource::rewind() {
  Impl& s = *impl_;
  s.reader->rewind();
  // Any held first picture is dropped; the next `next` decodes the clip's first picture again
  // through the new decoder, and the size from `open` is kept.
  s.holdingFirst = false;
  return s.openDecoder();
}

int ClipPictureSource::width() const { return impl_->width; }
int ClipPictureSource::height() const { return impl_->height; }
std::string ClipPictureSource::problem() const { return impl_->problem; }

}  // namespace orvessa
