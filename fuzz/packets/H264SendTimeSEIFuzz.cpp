// Any bytes as a frame's payload and as one SEI NAL unit, through the send-time reader: whatever
// the lengths, payload types and sizes claim, it must stay inside the bytes and end. A time read
// back from the teacher's own unit must be the time written, with the picture checksum too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "packets/H264SendTimeSEI.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvessa::ByteView bytes(data, size);
  orvessa::H264SendTimeSEI::read(bytes);
  orvessa::H264SendTimeSEI::readNalUnit(bytes);
  orvessa::H264SendTimeSEI::readStamp(bytes);
  if (size >= 8) {
    std::uint64_t time = 0;
    for (std::size_t i = 0; i < 8; ++i) time = (time << 8) | data[i];
    if (orvessa::H264SendTimeSEI::readNalUnit(orvessa::H264SendTimeSEI::nalUnit(time)) != time) {
      std::abort();
    }
  }
  if (size >= 16) {
    std::uint64_t time = 0;
    std::uint64_t checksum = 0;
    for (std::size_t i = 0; i < 8; ++i) time = (time << 8) | data[i];
    for (std::size_t i = 8; i < 16; ++i) checksum = (checksum << 8) | data[i];
    const auto stamp =
        orvessa::H264SendTimeSEI::readNalStamp(orvessa::H264SendTimeSEI::nalUnit(time, checksum));
    if (!stamp || stamp->sendTimeUs != time || stamp->pictureChecksum != checksum) std::abort();
  }
  return 0;
}
