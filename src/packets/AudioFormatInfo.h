#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvessa {

// The format of a chunk of raw PCM, as carried by "FZAU" and "APAU" messages and handed to the
// audio player.
struct AudioFormatInfo {
  double sampleRate = 0;        // Hz
  std::uint32_t channels = 0;
  std::uint8_t bits = 0;        // bits per sample
  bool isFloat = false;
  bool interleaved = false;

  bool operator==(const AudioFormatInfo&) const = default;

  // The 32-bit rate field of the audio headers: nearest integer, halves away from zero. Senders
  // never hold a rate outside the field; should one appear, it saturates (and NaN writes 0) rather
  // than wrapping into an unrelated rate.
  static std::uint32_t wireSampleRate(double hz) {
    const double rounded = std::round(hz);
    if (!(rounded > 0)) return 0;
    constexpr double maxRate = std::numeric_limits<std::uint32_t>::max();
    return rounded >= maxRate ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(rounded);
  }

  // The one-byte channel field: counts above 255 are written as 255.
  static std::uint8_t wireChannelCount(std::uint32_t channels) {
    return channels > 255 ? 255 : static_cast<std::uint8_t>(channels);
  }
};

}  // namespace orvessa
