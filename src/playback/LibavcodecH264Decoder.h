#pragma once

#include <memory>
#include <optional>

#include "playback/H264Decoder.h"

namespace orvessa {

// `H264Decoder` on libavcodec. The decoder is opened from an avcC record built from the SPS and
// PPS (4-byte NAL lengths) with low-delay settings and no frame threading, so every picture comes
// out of the `decode` call that fed its frame. VA-API decodes when a render node exists and
// accepts the stream; software decoding otherwise. Besides libavcodec's own failures, a frame that
// yields no picture and a picture flagged corrupt or concealed count as decode errors: libavcodec
// hides a missing reference that way rather than failing.
class LibavcodecH264Decoder final : public H264Decoder {
 public:
  struct Options {
    // Slice threads only (frame threads hold pictures back). 1 decodes on the caller's thread.
    int sliceThreads = 1;
    bool allowHardware = true;
    // libavcodec's own ceiling on picture size (coded pixels); see `limitPictureSize`.
    std::uint64_t maxCodedPixels = 0;  // 0: the default picture-size limit
  };

  LibavcodecH264Decoder();
  explicit LibavcodecH264Decoder(Options options);
  ~LibavcodecH264Decoder() override;

  void start(FrameHandler handler) override;
  void stop() override;
  void decode(ByteView data, bool isKeyframe, std::optional<ByteView> sps,
              std::optional<ByteView> pps) override;
  void limitPictureSize(std::uint64_t maxCodedPixels) override;
  VideoDecoding decoding() const override;

  bool hasSession() const;
  bool decodesInHardware() const;

 private:
  void rebuildSession(ByteView sps, ByteView pps);
  void closeSession();
  void reportDecodeError();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
