#include "playback/LibavcodecH264Decoder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "packets/H264FrameRecord.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "control/DiagLog.h"
#include "playback/PictureSizeLimit.h"

namespace orvessa {
namespace {

// NAL header, profile, constraint flags and level; NAL header and at least one byte of fields.
constexpr std::size_t minimumSPSSize = 4;
constexpr std::size_t minimumPPSSize = 2;

std::string sizes(std::size_t spsBytes, std::size_t ppsBytes) {
  return "SPS " + std::to_string(spsBytes) + "B / PPS " + std::to_string(ppsBytes) + "B";
}

// The first VA-API render node, if the machine has one.
std::optional<std::string> findRenderNode() {
  std::error_code error;
  std::vector<std::string> nodes;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0) nodes.push_back(entry.path().string());
  }
  if (nodes.empty()) return std::nullopt;
  std::sort(nodes.begin(), nodes.end());
  return nodes.front();
}

// libavcodec offers the hardware format first when a device is attached; anything else falls back
// to the first software format it offers.
AVPixelFormat chooseFormat(AVCodecContext*, const AVPixelFormat* formats) {
  const AVPixelFormat* first = formats;
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  }
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*f);
    if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) return *f;
  }
  return *first;
}

// The AVCDecoderConfigurationRecord that tells libavcodec the stream is AVCC with 4-byte
// lengths, with one SPS and one PPS, followed by the zeroed padding libavcodec reads past the end.
uint8_t* makeAvcCRecord(ByteView sps, ByteView pps, int& size) {
  const std::size_t total = 6 + 2 + sps.size() + 1 + 2 + pps.size();
  auto* record = static_cast<uint8_t*>(av_mallocz(total + AV_INPUT_BUFFER_PADDING_SIZE));
  if (record == nullptr) return nullptr;
  uint8_t* p = record;
  *p++ = 1;       // configuration version
  *p++ = sps[1];  // profile
  *p++ = sps[2];  // profile compatibility
  *p++ = sps[3];  // level
  *p++ = 0xFF;    // reserved bits, NAL length size 4 (stored minus one)
  *p++ = 0xE1;    // reserved bits, one SPS
  *p++ = static_cast<uint8_t>(sps.size() >> 8);
  *p++ = static_cast<uint8_t>(sps.size());
  std::memcpy(p, sps.data(), sps.size());
  p += sps.size();
  *p++ = 1;  // one PPS
  *p++ = static_cast<uint8_t>(pps.size() >> 8);
  *p++ = static_cast<uint8_t>(pps.size());
  std::memcpy(p, pps.data(), pps.size());
  size = static_cast<int>(total);
  return record;
}

}  // namespace

struct LibavcodecH264Decoder::Impl {
  Options options;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  FrameHandler onFrame;
  std::optional<Bytes> activeSPS;
  std::optional<Bytes> activePPS;
  // Tried once per decoder: a machine without a working device stays on software.
  AVBufferRef* hardwareDevice = nullptr;
  bool hardwareTried = false;
  bool sessionUsesHardware = false;
  // Advances whenever the session goes away, so a callback that stops the decoder ends the loop
  // that called it.
  std::uint64_t sessionEpoch = 0;
};

LibavcodecH264Decoder::LibavcodecH264Decoder() : LibavcodecH264Decoder(Options{}) {}

LibavcodecH264Decoder::LibavcodecH264Decoder(Options options) : impl_(std::make_unique<Impl>()) {
  // libavcodec would print every damaged frame to standard error; our own log lines say what
  // matters, once, in the diagnostic log.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  if (options.maxCodedPixels == 0) options.maxCodedPixels = PictureSizeLimit{}.maxCodedPixels();
  impl_->options = options;
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

LibavcodecH264Decoder::~LibavcodecH264Decoder() {
  closeSession();
  av_packet_free(&impl_->packet);
  av_frame_free(&impl_->frame);
  av_buffer_unref(&impl_->hardwareDevice);
}

void LibavcodecH264Decoder::limitPictureSize(std::uint64_t maxCodedPixels) {
  if (maxCodedPixels != 0) impl_->options.maxCodedPixels = maxCodedPixels;
}

bool LibavcodecH264Decoder::hasSession() const { return impl_->context != nullptr; }
VideoDecoding LibavcodecH264Decoder::decoding() const {
  if (!hasSession()) return VideoDecoding::none;
  return decodesInHardware() ? VideoDecoding::hardware : VideoDecoding::software;
}

bool LibavcodecH264Decoder::decodesInHardware() const {
  return impl_->context != nullptr && impl_->sessionUsesHardware;
}

void LibavcodecH264Decoder::start(FrameHandler handler) {
  stop();
  impl_->onFrame = std::move(handler);
}

void LibavcodecH264Decoder::stop() {
  closeSession();
  impl_->onFrame = nullptr;
  impl_->activeSPS.reset();
  impl_->activePPS.reset();
}

void LibavcodecH264Decoder::closeSession() {
  if (impl_->context != nullptr) avcodec_free_context(&impl_->context);
  impl_->sessionUsesHardware = false;
  ++impl_->sessionEpoch;
}

void LibavcodecH264Decoder::reportDecodeError() {
  if (auto handler = onDecodeError) handler();
}

void LibavcodecH264Decoder::rebuildSession(ByteView sps, ByteView pps) {
  closeSession();

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (context == nullptr) {
    DiagLog::log("H.264 解碼 session 建立失敗: " + std::to_string(AVERROR(ENOMEM)));
    return;
  }

  // An SPS shorter than its profile and level bytes, or sets too long for the record's 16-bit
  // lengths, cannot describe a stream.
  if (sps.size() < minimumSPSSize || pps.size() < minimumPPSSize || sps.size() > 0xFFFF ||
      pps.size() > 0xFFFF) {
    DiagLog::log("H.264 參數集建立失敗: " + std::to_string(AVERROR_INVALIDDATA) + "（" +
                 sizes(sps.size(), pps.size()) + "）");
    avcodec_free_context(&context);
    return;
  }
  context->extradata = makeAvcCRecord(sps, pps, context->extradata_size);
  if (context->extradata == nullptr) {
    DiagLog::log("H.264 解碼 session 建立失敗: " + std::to_string(AVERROR(ENOMEM)));
    avcodec_free_context(&context);
    return;
  }

  // Low delay: a picture leaves with the call that fed its frame, and libavcodec switches frame
  // threading off; slice threads do not hold pictures back.
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = std::max(1, impl_->options.sliceThreads);
  // libavcodec refuses a larger picture before it allocates one: an SPS inside a frame reaches
  // it without passing the owner's check of the keyframe's declared size.
  context->max_pixels = static_cast<int64_t>(impl_->options.maxCodedPixels);

  if (impl_->options.allowHardware && !impl_->hardwareTried) {
    impl_->hardwareTried = true;
    if (auto node = findRenderNode()) {
      const int status = av_hwdevice_ctx_create(&impl_->hardwareDevice, AV_HWDEVICE_TYPE_VAAPI,
                                                node->c_str(), nullptr, 0);
      if (status < 0) {
        impl_->hardwareDevice = nullptr;
        DiagLog::log("VA-API 硬體解碼不可用（" + *node + "）: " + std::to_string(status) +
                     "，改用軟體解碼");
      }
    }
  }
  const bool hardware = impl_->hardwareDevice != nullptr;
  if (hardware) {
    context->hw_device_ctx = av_buffer_ref(impl_->hardwareDevice);
    context->get_format = chooseFormat;
  }

  int status = avcodec_open2(context, codec, nullptr);
  if (status < 0 && hardware) {
    // The device took the sets it could not decode: software from now on, starting with these.
    DiagLog::log("VA-API 硬體解碼不可用（" + sizes(sps.size(), pps.size()) + "）: " +
                 std::to_string(status) + "，改用軟體解碼");
    avcodec_free_context(&context);
    av_buffer_unref(&impl_->hardwareDevice);
    rebuildSession(sps, pps);
    return;
  }
  if (status < 0) {
    // The context is the format description and the session at once; the one input that can make
    // opening fail is the parameter-set record.
    DiagLog::log("H.264 參數集建立失敗: " + std::to_string(status) + "（" +
                 sizes(sps.size(), pps.size()) + "）");
    avcodec_free_context(&context);
    return;
  }

  impl_->context = context;
  impl_->sessionUsesHardware = hardware;
  DiagLog::log(std::string(hardware ? "H.264 硬體解碼器就緒（VA-API，" : "H.264 軟體解碼器就緒（") +
               sizes(sps.size(), pps.size()) + "）");
}

void LibavcodecH264Decoder::decode(ByteView data, bool isKeyframe, std::optional<ByteView> sps,
                                   std::optional<ByteView> pps) {
  if (!impl_->onFrame || data.empty()) return;

  if (isKeyframe) {
    std::optional<Bytes> spsBytes, ppsBytes;
    if (sps) spsBytes.emplace(sps->begin(), sps->end());
    if (pps) ppsBytes.emplace(pps->begin(), pps->end());
    if (!spsBytes || !ppsBytes) {
      auto found = H264FrameRecord::extractParameterSetsFromAVCC(data);
      // A 4-byte start code reads as an AVCC length of 1, which makes a one-byte "SPS" of the
      // Annex-B header behind it. No real set is that short, so such a find is no find and the
      // Annex-B scan below gets its turn.
      if (found.sps && found.sps->size() < minimumSPSSize) found.sps.reset();
      if (found.pps && found.pps->size() < minimumPPSSize) found.pps.reset();
      if (!spsBytes) spsBytes = std::move(found.sps);
      if (!ppsBytes) ppsBytes = std::move(found.pps);
    }
    if (!spsBytes || !ppsBytes) {
      auto found = H264FrameRecord::extractParameterSetsFromAnnexB(data);
      if (!spsBytes) spsBytes = std::move(found.sps);
      if (!ppsBytes) ppsBytes = std::move(found.pps);
    }
    if (spsBytes && ppsBytes) {
      const bool same = impl_->context != nullptr && impl_->activeSPS == spsBytes &&
                        impl_->activePPS == ppsBytes;
      if (!same) {
        rebuildSession(*spsBytes, *ppsBytes);
        // Kept even when the rebuild failed: the same sets are not retried until the session is
        // gone.
        impl_->activeSPS = std::move(spsBytes);
        impl_->activePPS = std::move(ppsBytes);
      }
    }
  }

  if (impl_->context == nullptr) {
    reportDecodeError();
    return;
  }

  // One copy of the frame, into a packet with libavcodec's zeroed padding behind it.
  AVPacket* packet = impl_->packet;
  if (data.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
      av_new_packet(packet, static_cast<int>(data.size())) < 0) {
    reportDecodeError();
    return;
  }
  std::memcpy(packet->data, data.data(), data.size());
  if (isKeyframe) packet->flags |= AV_PKT_FLAG_KEY;

  const int sent = avcodec_send_packet(impl_->context, packet);
  av_packet_unref(packet);
  if (sent < 0) {
    DiagLog::log("H.264 解碼錯誤: " + std::to_string(sent) + "，等待下一關鍵幀自愈");
    reportDecodeError();
    return;
  }

  const std::uint64_t epoch = impl_->sessionEpoch;
  bool anyOutcome = false;
  AVFrame* frame = impl_->frame;
  while (impl_->context != nullptr && epoch == impl_->sessionEpoch) {
    const int received = avcodec_receive_frame(impl_->context, frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    anyOutcome = true;
    if (received < 0) {
      DiagLog::log("H.264 解碼錯誤: " + std::to_string(received) + "，等待下一關鍵幀自愈");
      reportDecodeError();
      break;
    }
    // A concealed picture is a wrong picture: the reference it needed was missing or damaged.
    const bool damaged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
    auto picture = damaged ? std::nullopt : DecodedPicture::referencing(*frame);
    av_frame_unref(frame);
    if (!picture) {
      reportDecodeError();
      continue;
    }
    if (auto handler = impl_->onFrame) handler(*picture);
  }
  // libavcodec drops a frame it cannot use without a word; the owner must still hear of it.
  if (!anyOutcome && epoch == impl_->sessionEpoch) reportDecodeError();
}

}  // namespace orvessa
