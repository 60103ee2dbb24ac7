// Sound chunks from the network: the format fields the sender gives (channels, bits, float,
// interleaved) and the PCM bytes, converted to float stereo.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "playback/BroadcastAudioPlayer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t channels = data[0];
  const std::uint8_t bits = data[1];
  const bool isFloat = data[2] & 1;
  const bool interleaved = data[2] & 2;
  const auto buffer = orvessa::BroadcastAudioPlayer::convert(
      orvessa::ByteView(data + 3, size - 3), channels, bits, isFloat, interleaved);
  if (!buffer) return 0;
  if (buffer->left.size() != buffer->right.size()) std::abort();
  for (std::size_t i = 0; i < buffer->frameCount(); ++i) {
    if (!std::isfinite(buffer->left[i]) || !std::isfinite(buffer->right[i])) std::abort();
  }
  return 0;
}
