#include "teacher/ClipFrameRate.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvessa {

namespace {

struct ContextRelease {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketRelease {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameRelease {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using DecoderContext = std::unique_ptr<AVCodecContext, ContextRelease>;

DecoderContext openDecoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return nullptr;
  DecoderContext context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  // One thread: the decoder then fills in the timing while it takes the packet, in this context
  // rather than a worker's copy of it.
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

void decode(AVCodecContext& context, const H264AccessUnit& unit) {
  const Bytes bytes = unit.annexB();
  std::unique_ptr<AVPacket, PacketRelease> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameRelease> picture(av_frame_alloc());
  if (!packet || !picture || av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
    return;
  }
  std::memcpy(packet->data, bytes.data(), bytes.size());
  // A picture the decoder cannot make (one before the parameter sets) only leaves the rate unset.
  avcodec_send_packet(&context, packet.get());
  while (avcodec_receive_frame(&context, picture.get()) == 0) av_frame_unref(picture.get());
}

}  // namespace

std::optional<double> ClipFrameRate::declaredBy(AnnexBReader& clip) {
  const DecoderContext context = openDecoder();
  if (context) {
    while (auto unit = clip.next()) {
      decode(*context, *unit);
      if (unit->isKeyframe()) break;
    }
  }
  clip.rewind();
  if (!context || context->framerate.num <= 0 || context->framerate.den <= 0) return std::nullopt;
  return av_q2d(context->framerate);
}

}  // namespace orvessa
