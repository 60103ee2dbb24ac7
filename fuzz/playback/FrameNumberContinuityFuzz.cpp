// Any bytes as a sequence parameter set and then as frames, through the frame-number reader: it
// must neither read out of bounds nor hang, whatever the exp-Golomb codes and lengths claim.

#include <cstddef>
#include <cstdint>

#include "playback/FrameNumberContinuity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t spsSize = data[0] % (size - 1);
  orvessa::FrameNumberContinuity continuity;
  continuity.rememberSPS(orvessa::ByteView(data + 1, spsSize));
  const orvessa::ByteView frames(data + 1 + spsSize, size - 1 - spsSize);
  // The same bytes as several frames, so the state between frames is exercised too.
  for (std::size_t start = 0; start < frames.size(); start += 1 + frames[start] % 64) {
    if (frames[start] >= 0xf0) continuity.noteLostFrame();
    continuity.continues(frames.subspan(start));
  }
  return 0;
}
