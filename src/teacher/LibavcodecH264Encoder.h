#pragma once

#include <memory>
#include <optional>
#include <string>

#include "teacher/VideoEncoder.h"

namespace orvessa {

// `VideoEncoder` on libavcodec's libx264 encoder, tuned for a live classroom stream: zero-latency
// tuning (no frame held back, slice threads), no B-frames, a keyframe at least every
// `keyframeInterval` seconds and on request, and a cap on the bit rate (the constant-quality
// rate kept under the cap by the encoder's buffer model, over half a second), so a busy picture
// never floods the room's Wi-Fi.
class LibavcodecH264Encoder final : public VideoEncoder {
 public:
  struct Settings {
    int width = 0;   // even, at least 16
    int height = 0;  // even, at least 16
    double fps = 30;
    double keyframeIntervalSeconds = 2;
    double maxMegabitsPerSecond = 4;
  };

  // None, with `error` saying why (no libx264 in this libavcodec, a size it refuses).
  static std::unique_ptr<LibavcodecH264Encoder> open(const Settings& settings, std::string& error);
  ~LibavcodecH264Encoder() override;

  std::optional<H264AccessUnit> encode(const YuvPicture& picture, bool forceKeyframe) override;
  std::string description() const override;

 private:
  struct Impl;
  explicit LibavcodecH264Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
