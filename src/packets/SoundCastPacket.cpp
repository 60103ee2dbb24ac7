/*
 * Packs and unpacks sound-cast chunks. pack (PCM) and packEncoded (AAC) share writeHeader. That
 * header holds the magic, stream ID at 4, sequence at 6, rate field at 10, frame count at 12,
 * channel byte at 14 and flags at 15, with an optional 8-byte capture timestamp at 16. unpack
 * reads the same layout and checks the payload length against the flags.
 */
#include "packets/SoundCastPacket.h"

#include <algorithm>

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"

namespace orvessa {

namespace {

// Two channels of 2-byte samples give 4 bytes per frame.
constexpr std::size_t bytesPerStereoFrame = SoundCastPacket::channels * 2;

// Out-of-range counts are clamped to fit the 16-bit field: -5 becomes 0 and 70000 becomes 65535.
std::uint16_t clampedFrameCount(std::int64_t frameCount) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(frameCount, 0,
                                                             SoundCastPacket::maxFrameCount));
}

ByteWriter writeHeader(std::uint16_t streamID, std::uint32_t sequence, std::uint16_t frameCount,
                       std::uint8_t flags, std::uint64_t captureTimestampUs,
                       std::size_t payloadSize) {
  // A nonzero timestamp sets the flag even if the caller left it out.
  if (captureTimestampUs != 0) flags |= SoundCastPacket::flagTimestamped;
  const bool timestamped = (flags & SoundCastPacket::flagTimestamped) != 0;
  ByteWriter out(SoundCastPacket::headerSize +
                 (timestamped ? SoundCastPacket::timestampFieldSize : 0) + payloadSize);
  // The rate field and channel byte are always 480 and 2, whatever the caller's payload holds.
  out.magic(SoundCastPacket::magic)
      .u16be(streamID)
      .u32be(sequence)
      .u16be(SoundCastPacket::producedRateField)
      .u16be(frameCount)
      .u8(SoundCastPacket::channels)
      .u8(flags);
  // A caller that passes the flag with a zero timestamp still gets the field, so the flag never
  // promises bytes that are not there.
  if (timestamped) out.u64be(captureTimestampUs);
  return out;
}

}  // namespace

Bytes SoundCastPacket::pack(std::uint16_t streamID, std::uint32_t sequence,
                            std::int64_t frameCount, std::uint8_t flags, ByteView pcmSamplesLE,
                            std::uint64_t captureTimestampUs) {
  const std::uint16_t frames = clampedFrameCount(frameCount);
  // Multiplying in size_t keeps the largest case, 65535 × 4 = 262140, exact.
  const std::size_t pcmSize = std::size_t{frames} * bytesPerStereoFrame;
  ByteWriter out = writeHeader(streamID, sequence, frames, flags, captureTimestampUs, pcmSize);
  // Callers promise a buffer of that many frames; one that holds fewer is padded with silence so
  // the packet never claims samples it lacks and nothing is read past the caller's buffer.
  const std::size_t available = std::min(pcmSize, pcmSamplesLE.size());
  // For 360 frames, pcmSize is 1440; a 1000-byte buffer gives 1000 copied bytes and 440 zero
  // bytes.
  out.bytes(pcmSamplesLE.first(available)).zeros(pcmSize - available);
  return out.take();
}

Bytes SoundCastPacket::packEncoded(std::uint16_t streamID, std::uint32_t sequence,
                                   std::int64_t frameCount, std::uint8_t flags,
                                   std::uint64_t captureTimestampUs, ByteView payload) {
  // The frame count only goes into the header; the payload is written at its own size.
  ByteWriter out = writeHeader(streamID, sequence, clampedFrameCount(frameCount), flags,
                               captureTimestampUs, payload.size());
  out.bytes(payload);
  return out.take();
}

std::optional<SoundCastPacket> SoundCastPacket::unpack(ByteView bytes) {
  const ByteReader in(bytes);
  if (bytes.size() < headerSize || !in.startsWith(magic)) return std::nullopt;

  SoundCastPacket packet;
  packet.streamID = in.u16be(4);
  packet.sequence = in.u32be(6);
  const std::uint16_t rateField = in.u16be(10);
  // A field of 480 or less, including 0 and 441, reads as 48000; a larger one scales by 100, so
  // 960 reads as 96000.
  packet.sampleRateHz = rateField <= producedRateField ? sampleRate : int{rateField} * 100;
  packet.frameCount = in.u16be(12);
  packet.channelCount = in.u8(14);
  packet.flags = in.u8(15);

  std::size_t payloadStart = headerSize;
  if (packet.flags & flagTimestamped) {
    // A set timestamp flag makes the 8-byte field mandatory.
    if (bytes.size() < headerSize + timestampFieldSize) return std::nullopt;
    packet.captureTimestampUs = in.u64be(headerSize);
    payloadStart = headerSize + timestampFieldSize;
  }

  // The zero-frame mute-flush form returns with no payload. A channel byte below 3 becomes 2, so 0
  // reads as 2 and 6 stays 6.
  if ((packet.flags & flagMuteFlush) && packet.frameCount == 0) {
    packet.channelCount = packet.channelCount >= 3 ? packet.channelCount : channels;
    return packet;
  }
  if (packet.channelCount == 0 || packet.frameCount == 0) return std::nullopt;

  if (!packet.isCompressedAAC()) {
    // The PCM size uses the header's channel count: 2 × 360 × 2 = 1440. Any bytes past that are
    // ignored.
    const std::size_t pcmSize =
        std::size_t(packet.channelCount) * std::size_t(packet.frameCount) * 2;
    if (bytes.size() < payloadStart + pcmSize) return std::nullopt;
    const ByteView pcm = in.slice(payloadStart, pcmSize);
    packet.pcmBytes.assign(pcm.begin(), pcm.end());
    return packet;
  }
  // An AAC payload takes everything after the header, must be at least one byte, and is not
  // checked against frameCount.
  if (bytes.size() <= payloadStart) return std::nullopt;
  const ByteView encoded = in.from(payloadStart);
  packet.pcmBytes.assign(encoded.begin(), encoded.end());
  return packet;
}

}  // namespace orvessa
