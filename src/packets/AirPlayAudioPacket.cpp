/*
 * Packs and unpacks "APAU" packets at fixed offsets. The magic fills bytes 0–3, then come version
 * 4, flags 5, sequence 6, presentation time 8, clock 16, sample rate 20 (little-endian), channels
 * 24, bits 25, format flags 26 and a zero byte 27, and PCM follows from 28.
 */
#include "packets/AirPlayAudioPacket.h"

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"

namespace orvessa {

Bytes AirPlayAudioPacket::pack() const {
  // Both flags set give 0x03.
  const std::uint8_t formatFlags = (isFloat ? formatFlagFloat : 0) |
                                   (isInterleaved ? formatFlagInterleaved : 0);
  ByteWriter out(headerSize + pcm.size());
  out.magic(magic)
      .u8(version)
      .u8(flags)
      .u16be(sequenceNumber)
      .u64be(ptsNanoseconds)
      .u32be(clockID)
      .u32le(AudioFormatInfo::wireSampleRate(sampleRate))
      .u8(AudioFormatInfo::wireChannelCount(channels))
      .u8(bits)
      .u8(formatFlags)
      .u8(0)
      .bytes(pcm);
  return out.take();
}

std::optional<AirPlayAudioPacket> AirPlayAudioPacket::unpack(ByteView bytes) {
  const ByteReader in(bytes);
  if (bytes.size() < headerSize || !in.startsWith(magic)) return std::nullopt;

  AirPlayAudioPacket packet;
  packet.version = in.u8(4);
  packet.flags = in.u8(5);
  packet.sequenceNumber = in.u16be(6);
  packet.ptsNanoseconds = in.u64be(8);
  packet.clockID = in.u32be(16);
  const std::uint32_t rate = in.u32le(20);
  packet.channels = in.u8(24);
  packet.bits = in.u8(25);
  const std::uint8_t formatFlags = in.u8(26);
  // A zero rate, channel count or bit depth rejects the packet; byte 27 is never read.
  if (rate == 0 || packet.channels == 0 || packet.bits == 0) return std::nullopt;
  packet.sampleRate = rate;
  packet.isFloat = (formatFlags & formatFlagFloat) != 0;
  packet.isInterleaved = (formatFlags & formatFlagInterleaved) != 0;
  const ByteView pcm = in.from(headerSize);
  packet.pcm.assign(pcm.begin(), pcm.end());
  return packet;
}

}  // namespace orvessa
