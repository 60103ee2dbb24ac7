
/*
 * pack writes a 14-byte header and then the samples. The header holds the magic, a little-endian
 * 32-bit rate at offset 4, the channel count at 8, the depth at 9, and the float and interleaved
 * bytes at 10 and 11, plus two zero bytes. The rate and channel count pass through
 * AudioFormatInfo's wire conversions first. unpack reads the same offsets back.
 */
#include "packets/RawAudioPacket.h"

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"

namespace orvessa {

Bytes RawAudioPacket::pack(ByteView pcm, const AudioFormatInfo& format) {
  ByteWriter out(headerSize + pcm.size());
  out.magic(magic)
      .u32le(AudioFormatInfo::wireSampleRate(format.sampleRate))
      .u8(AudioFormatInfo::wireChannelCount(format.channels))
      .u8(format.bits)
      .u8(format.isFloat ? 1 : 0)
      .u8(format.interleaved ? 1 : 0)
      .zeros(2)
      .bytes(pcm);
  return out.take();
}

std::optional<RawAudioPacket::Audio> RawAudioPacket::unpack(ByteView data) {
  const ByteReader in(data);
  // With `<=`, a packet holding only the header is rejected.
  if (data.size() <= headerSize || !in.startsWith(magic)) return std::nullopt;
  Audio audio;
  const std::uint32_t rate = in.u32le(4);
  audio.format.channels = in.u8(8);
  audio.format.bits = in.u8(9);
  // These checks use the raw header fields, before anything is stored in the result's sample rate.
  if (rate == 0 || audio.format.channels == 0 || audio.format.bits == 0) return std::nullopt;
  audio.format.sampleRate = rate;
  // Only 1 sets the flag; any other byte reads as false.
  audio.format.isFloat = in.u8(10) == 1;
  audio.format.interleaved = in.u8(11) == 1;
  const ByteView pcm = in.from(headerSize);
  audio.pcm.assign(pcm.begin(), pcm.end());
  return audio;
}

}  // namespace orvessa
