#pragma once

// The teacher's stream as the relay sees it: "FZHV" frame records of a 1080p30 screen at about
// 4 Mbit/s, a keyframe (with its SPS and PPS) every two seconds. The NAL units are filler of the
// right sizes: the relay never decodes them, and the size and timing are what it is measured on.

#include <chrono>
#include <cstdint>

#include "FanOutClient.h"
#include "packets/H264FrameRecord.h"

namespace orvessa::bench {

class TeacherStream {
 public:
  static constexpr int framesPerSecond = 30;
  static constexpr int framesPerKeyframe = 2 * framesPerSecond;
  static constexpr std::size_t bitsPerSecond = 4'000'000;
  // A screen keyframe is several times an inter frame; the inter frames share the rest of the
  // two seconds' budget.
  static constexpr std::size_t keyframeSize = 120'000;
  static constexpr std::size_t interFrameSize =
      (bitsPerSecond / 8 * framesPerKeyframe / framesPerSecond - keyframeSize) /
      (framesPerKeyframe - 1);
  static constexpr std::chrono::nanoseconds frameInterval{1'000'000'000 / framesPerSecond};
  static constexpr std::chrono::nanoseconds keyframeInterval = frameInterval * framesPerKeyframe;

  // The next frame, stamped with the time it is handed over (the caller hands it over at once).
  // Every stream starts on a keyframe, as a student joining needs.
  Bytes next() {
    const bool isKey = index_++ % framesPerKeyframe == 0;
    Bytes frame = isKey ? keyframe_ : interFrame_;
    stampHandOver(frame);
    return frame;
  }
  void restart() { index_ = 0; }

 private:
  // One AVCC NAL unit of `size` bytes with its 4-byte length.
  static Bytes nalUnit(std::uint8_t header, std::size_t size) {
    Bytes unit(size, 0x5a);
    const auto length = static_cast<std::uint32_t>(size - 4);
    unit[0] = static_cast<std::uint8_t>(length >> 24);
    unit[1] = static_cast<std::uint8_t>(length >> 16);
    unit[2] = static_cast<std::uint8_t>(length >> 8);
    unit[3] = static_cast<std::uint8_t>(length);
    unit[4] = header;
    return unit;
  }
  static Bytes record(bool isKey, std::size_t size) {
    const Bytes sps{0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0x84};
    const Bytes pps{0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
    const std::size_t header = H264FrameRecord::headerSize + (isKey ? sps.size() + pps.size() : 0);
    const auto payload = nalUnit(isKey ? 0x65 : 0x41, size - header);
    if (!isKey) return H264FrameRecord::pack(payload, false, std::nullopt, std::nullopt);
    return H264FrameRecord::pack(payload, true, ByteView(sps), ByteView(pps));
  }

  const Bytes keyframe_ = record(true, keyframeSize);
  const Bytes interFrame_ = record(false, interFrameSize);
  std::uint64_t index_ = 0;
};

}  // namespace orvessa::bench
