
/*
 * Cuts outgoing messages into chunk and parity datagrams and recognises stream datagrams on
 * arrival. cutIntoDatagrams first asks travelsWhole. Otherwise it slices the message into
 * 1360-byte chunks, XORs each group of up to eight chunks into one parity datagram through
 * xorInto, and marks pause points for long messages. looksLikeStreamDatagram checks only magics
 * and minimum lengths.
 */
#include "multicast/MulticastFormat.h"

#include <algorithm>
#include <cstring>

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"

namespace orvessa {

void MulticastFormat::xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  // Separate buffers always: saying so lets the compiler use vector registers.
  std::uint8_t* __restrict out = dst;
  const std::uint8_t* __restrict in = src;
  for (std::size_t i = 0; i < n; ++i) out[i] ^= in[i];
}

bool MulticastFormat::looksLikeStreamDatagram(ByteView datagram) {
  // Strictly longer than the header: a bare header with no payload does not count.
  if (ByteReader::startsWith(datagram, chunkMagic)) return datagram.size() > chunkHeaderSize;
  if (ByteReader::startsWith(datagram, fecMagic)) return datagram.size() > fecHeaderSize;
  for (const std::string_view magic : {PacketMagic::h264Frame, PacketMagic::tieredFrame,
                                       PacketMagic::airPlayAudio, PacketMagic::rawAudio}) {
    if (ByteReader::startsWith(datagram, magic)) return datagram.size() > magic.size();
  }
  return false;
}

bool MulticastFormat::travelsWhole(ByteView message, std::size_t wholeLimit) {
  // Chunk and parity datagrams always travel whole, so a message that already is one is never cut
  // again.
  if (ByteReader::startsWith(message, chunkMagic) || ByteReader::startsWith(message, fecMagic))
    return true;
  // Frames are always cut, whatever their size; other messages travel whole up to wholeLimit.
  if (ByteReader::startsWith(message, PacketMagic::h264Frame) ||
      ByteReader::startsWith(message, PacketMagic::tieredFrame))
    return false;
  return message.size() <= wholeLimit;
}

std::vector<MulticastFormat::OutgoingDatagram> MulticastFormat::cutIntoDatagrams(
    ByteView message, std::uint32_t& nextMessageID, std::size_t wholeLimit) {
  std::vector<OutgoingDatagram> datagrams;
  if (travelsWhole(message, wholeLimit)) {
    datagrams.push_back({Bytes(message.begin(), message.end()), false});
    return datagrams;
  }
  // Above 65,535 full chunks the count would not fit its 16-bit field, so nothing is returned and
  // the ID stays unused.
  if (message.empty() || message.size() > maxCutMessageSize) return datagrams;

  const std::uint32_t messageID = nextMessageID++;
  // Rounds up: 3000 bytes gives 3 chunks of 1360, 1360 and 280.
  const std::size_t chunkCount = (message.size() + maxChunkPayload - 1) / maxChunkPayload;
  const bool parity = chunkCount >= 2;
  const bool paced = chunkCount >= minPacedChunks;
  // One parity datagram per started group of eight: 20 chunks reserve 20 + 3.
  datagrams.reserve(chunkCount + (parity ? (chunkCount + fecGroupSize - 1) / fecGroupSize : 0));

  std::uint8_t parityBuffer[maxChunkPayload];
  std::size_t groupStart = 0;
  std::size_t longest = 0;
  std::uint16_t lengthXor = 0;
  for (std::size_t i = 0; i < chunkCount; ++i) {
    const ByteView payload =
        message.subspan(i * maxChunkPayload,
                        std::min(maxChunkPayload, message.size() - i * maxChunkPayload));
    // Each group starts at a multiple of 8 and clears the running XOR, the longest length and the
    // length XOR.
    if (parity && i % fecGroupSize == 0) {
      std::memset(parityBuffer, 0, sizeof parityBuffer);
      groupStart = i;
      longest = 0;
      lengthXor = 0;
    }
    ByteWriter chunk(chunkHeaderSize + payload.size());
    chunk.magic(chunkMagic)
        .u32be(messageID)
        .u16be(static_cast<std::uint16_t>(i))
        .u16be(static_cast<std::uint16_t>(chunkCount))
        .bytes(payload);
    datagrams.push_back({chunk.take(), false});

    if (parity) {
      // A shorter payload XORs only its own bytes, the same as XORing it padded with zeros up to
      // longest.
      xorInto(parityBuffer, payload.data(), payload.size());
      longest = std::max(longest, payload.size());
      // XOR of every payload length in the group; with all the other lengths known, it yields the
      // missing one.
      lengthXor ^= static_cast<std::uint16_t>(payload.size());
      const std::size_t groupLength = i - groupStart + 1;
      const bool groupEnds = groupLength == fecGroupSize || i == chunkCount - 1;
      // A trailing group of one chunk gets no parity: 17 chunks form groups 0–7, 8–15 and 16, and
      // only the first two get one.
      if (groupEnds && groupLength >= 2) {
        ByteWriter fec(fecHeaderSize + longest);
        fec.magic(fecMagic)
            .u32be(messageID)
            .u16be(static_cast<std::uint16_t>(groupStart))
            .u16be(static_cast<std::uint16_t>(groupLength))
            .u16be(static_cast<std::uint16_t>(chunkCount))
            .u16be(lengthXor)
            .bytes(ByteView(parityBuffer, longest));
        datagrams.push_back({fec.take(), false});
      }
    }
    // The last datagram pushed here is chunk i, since a group's parity follows only its final
    // chunk; with 20 chunks the pauses fall after chunks 8 and 16.
    if (paced && i > 0 && i % fecGroupSize == 0) datagrams.back().pauseAfter = true;
  }
  return datagrams;
}

}  // namespace orvessa
