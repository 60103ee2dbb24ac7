#include "teacher/LibavcodecH264Encoder.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "control/DiagLog.h"
#include "teacher/AnnexBReader.h"
#include "teacher/TextFormat.h"

namespace orvessa {

namespace {

constexpr const char* encoderName = "libx264";
// 1080p at 30 fps takes about a third of one frame period of CPU on two cores with this preset
// (bench/teacher/LiveEncoderBench), half of what "veryfast" takes; slower presets gain little on
// screen content, and every millisecond they take is latency.
constexpr const char* preset = "superfast";
// The quality aimed at when the cap does not bind: text on a shared screen stays sharp.
constexpr const char* constantQuality = "23";
// The rate cap is held over this much of a second: a keyframe may use a burst, a busy picture
// cannot keep the cap exceeded.
constexpr double rateBufferSeconds = 0.5;

std::string libavError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

struct LibavcodecH264Encoder::Impl {
  Settings settings;
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::int64_t nextPts = 0;
  bool loggedFailure = false;

  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

LibavcodecH264Encoder::LibavcodecH264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LibavcodecH264Encoder::~LibavcodecH264Encoder() = default;

std::unique_ptr<LibavcodecH264Encoder> LibavcodecH264Encoder::open(const Settings& settings,
                                                                   std::string& error) {
  if (settings.width < 16 || settings.height < 16 || settings.width % 2 != 0 ||
      settings.height % 2 != 0) {
    error = "cannot encode a picture of " + std::to_string(settings.width) + "x" +
            std::to_string(settings.height) + " (both sides must be even and at least 16)";
    return nullptr;
  }
  if (!(settings.fps > 0) || !(settings.keyframeIntervalSeconds > 0) ||
      !(settings.maxMegabitsPerSecond > 0)) {
    error = "the frame rate, keyframe interval and bit-rate cap must be positive";
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
  if (codec == nullptr) {
    error = "this libavcodec has no libx264 encoder (Debian's libavcodec59 has it)";
    return nullptr;
  }
  // libx264 introduces itself on every open; its warnings and errors still reach the log below.
  av_log_set_level(AV_LOG_ERROR);

  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->context = avcodec_alloc_context3(codec);
  impl->frame = av_frame_alloc();
  impl->packet = av_packet_alloc();
  if (!impl->context || !impl->frame || !impl->packet) {
    error = "out of memory opening the H.264 encoder";
    return nullptr;
  }
  AVCodecContext* c = impl->context;
  c->width = settings.width;
  c->height = settings.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->framerate = av_d2q(settings.fps, 100000);
  c->time_base = av_inv_q(c->framerate);
  c->gop_size = std::max(1, static_cast<int>(std::lround(settings.keyframeIntervalSeconds * settings.fps)));
  c->max_b_frames = 0;
  const auto capBits = static_cast<std::int64_t>(settings.maxMegabitsPerSecond * 1e6);
  c->rc_max_rate = capBits;
  c->rc_buffer_size = static_cast<int>(std::min<double>(capBits * rateBufferSeconds, 1e9));
  // Parameter sets travel before every keyframe, never only once: a student that joins or
  // recovers later starts on any keyframe.
  c->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  c->thread_count = 0;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", preset, 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "crf", constantQuality, 0);
  // A requested keyframe is an IDR picture, which a student decodes with nothing before it.
  av_dict_set(&options, "forced-idr", "1", 0);
  const int opened = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (opened < 0) {
    error = "the H.264 encoder refused " + std::to_string(settings.width) + "x" +
            std::to_string(settings.height) + ": " + libavError(opened);
    return nullptr;
  }

  impl->frame->format = AV_PIX_FMT_YUV420P;
  impl->frame->width = settings.width;
  impl->frame->height = settings.height;
  if (const int made = av_frame_get_buffer(impl->frame, 0); made < 0) {
    error = "cannot allocate the encoder's picture: " + libavError(made);
    return nullptr;
  }
  return std::unique_ptr<LibavcodecH264Encoder>(new LibavcodecH264Encoder(std::move(impl)));
}

std::optional<H264AccessUnit> LibavcodecH264Encoder::encode(const YuvPicture& picture,
                                                            bool forceKeyframe) {
  Impl& s = *impl_;
  auto fail = [&](const std::string& what, int code) -> std::optional<H264AccessUnit> {
    // One line per run is enough to say the encoder is failing; the caller counts the rest.
    if (!s.loggedFailure) {
      s.loggedFailure = true;
      DiagLog::log("H.264 encoder: " + what + ": " + libavError(code));
    }
    return std::nullopt;
  };
  if (picture.width != s.settings.width || picture.height != s.settings.height) {
    return fail("picture of another size", AVERROR(EINVAL));
  }
  // The encoder may still hold the last picture's buffer as a reference.
  if (const int writable = av_frame_make_writable(s.frame); writable < 0) {
    return fail("no writable picture", writable);
  }
  const std::uint8_t* sourcePlanes[4] = {picture.planes[0], picture.planes[1], picture.planes[2], nullptr};
  const int sourceStrides[4] = {picture.strides[0], picture.strides[1], picture.strides[2], 0};
  av_image_copy(s.frame->data, s.frame->linesize, sourcePlanes, sourceStrides, AV_PIX_FMT_YUV420P,
                picture.width, picture.height);
  s.frame->pts = s.nextPts++;
  s.frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  if (const int sent = avcodec_send_frame(s.context, s.frame); sent < 0) {
    return fail("cannot take a picture", sent);
  }
  H264AccessUnit unit;
  for (;;) {
    const int received = avcodec_receive_packet(s.context, s.packet);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) return fail("encoding failed", received);
    H264AccessUnit part = AnnexBReader::splitNALUnits(ByteView(s.packet->data, s.packet->size));
    for (auto& nal : part.nalUnits) unit.nalUnits.push_back(std::move(nal));
    av_packet_unref(s.packet);
  }
  if (unit.nalUnits.empty()) return std::nullopt;
  return unit;
}

std::string LibavcodecH264Encoder::description() const {
  const Settings& s = impl_->settings;
  return std::string(encoderName) + " " + std::to_string(s.width) + "x" + std::to_string(s.height) +
         " at " + shortDecimalText(s.fps, 2) + " fps (" + preset +
         ", zero latency, no B-frames, a keyframe at least every " +
         shortDecimalText(s.keyframeIntervalSeconds, 2) + " s, at most " +
         shortDecimalText(s.maxMegabitsPerSecond, 2) + " Mbit/s)";
}

}  // namespace orvessa
