/*
 * pack writes a fixed 24-byte big-endian header, then the video bytes. The header holds the magic,
 * the display ID, index, key byte, pts, width, height and two zero bytes. unpack reads back the
 * same offsets: 4, 8, 9, 10, 18 and 20.
 */
#include "packets/MultiDisplayStreamPacket.h"

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"

namespace orvessa {

Bytes MultiDisplayStreamPacket::pack() const {
  ByteWriter out(headerSize + videoData.size());
  out.magic(magic)
      .u32be(displayID)
      .u8(displayIndex)
      .u8(isKeyframe ? 1 : 0)
      .u64be(ptsNanoseconds)
      .u16be(width)
      .u16be(height)
      .zeros(2)
      .bytes(videoData);
  return out.take();
}

std::optional<MultiDisplayStreamPacket> MultiDisplayStreamPacket::unpack(ByteView bytes) {
  const ByteReader in(bytes);
  // Exactly 24 bytes is accepted, with empty videoData.
  if (bytes.size() < headerSize || !in.startsWith(magic)) return std::nullopt;
  MultiDisplayStreamPacket packet;
  packet.displayID = in.u32be(4);
  packet.displayIndex = in.u8(8);
  // Only 1 means keyframe; any other byte reads as false.
  packet.isKeyframe = in.u8(9) == 1;
  packet.ptsNanoseconds = in.u64be(10);
  packet.width = in.u16be(18);
  packet.height = in.u16be(20);
  const ByteView video = in.from(headerSize);
  packet.videoData.assign(video.begin(), video.end());
  return packet;
}

}  // namespace orvessa
