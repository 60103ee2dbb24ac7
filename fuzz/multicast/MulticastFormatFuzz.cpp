// Any bytes through every multicast reader (video frame, audio packet, both parameter-set scans,
// probe datagram): never a crash or an out-of-bounds read. The same bytes as a message to send:
// cut and reassembled it comes back unchanged, also with one chunk lost (chosen by the input) when
// its group has parity.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "multicast/ChunkReassembler.h"
#include "multicast/MulticastFormat.h"
#include "multicast/MulticastProbeStats.h"
#include "packets/ByteReader.h"
#include "packets/H264FrameRecord.h"
#include "packets/RawAudioPacket.h"

namespace {

using orvessa::ByteReader;
using orvessa::Bytes;
using orvessa::ByteView;
using orvessa::H264FrameRecord;
using orvessa::MulticastFormat;
using orvessa::RawAudioPacket;

void checkRoundTrip(ByteView message) {
  if (message.size() > 64 * 1024) return;
  // Chunk and parity look-alikes are passed on unchanged by design; a receiver reads them as the
  // datagrams they look like.
  if (ByteReader::startsWith(message, MulticastFormat::chunkMagic) ||
      ByteReader::startsWith(message, MulticastFormat::fecMagic))
    return;
  std::uint32_t nextID = message.empty() ? 0 : message[0] * 0x01010101u;
  const auto datagrams = MulticastFormat::cutIntoDatagrams(message, nextID);
  if (datagrams.empty()) __builtin_trap();
  const bool cut = !MulticastFormat::travelsWhole(message);
  const std::size_t chunkCount = cut ? ByteReader(datagrams[0].bytes).u16be(10) : 1;
  const std::size_t lostChunk = message.empty() ? 0 : message[message.size() - 1] % chunkCount;
  // A lost chunk is repairable when its group has parity; a last group of one chunk has none.
  const std::size_t groupStart =
      lostChunk / MulticastFormat::fecGroupSize * MulticastFormat::fecGroupSize;
  const bool canLose = cut && chunkCount - groupStart >= 2;

  for (const bool lose : {false, true}) {
    if (lose && !canLose) continue;
    orvessa::ChunkReassembler reassembler;
    std::size_t delivered = 0;
    for (const auto& datagram : datagrams) {
      const ByteReader in(datagram.bytes);
      if (lose && in.startsWith(MulticastFormat::chunkMagic) && in.u16be(8) == lostChunk) continue;
      if (auto whole = reassembler.handleDatagram(datagram.bytes)) {
        ++delivered;
        if (!std::equal(whole->begin(), whole->end(), message.begin(), message.end()))
          __builtin_trap();
      }
    }
    if (delivered != 1) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  (void)H264FrameRecord::unpack(input);
  (void)RawAudioPacket::unpack(input);
  (void)H264FrameRecord::extractParameterSetsFromAnnexB(input);
  (void)H264FrameRecord::extractParameterSetsFromAVCC(input);
  (void)H264FrameRecord::isParameterSetNAL(input);
  (void)orvessa::MulticastProbeStats::parseProbePacket(input);
  if (const auto audio = RawAudioPacket::unpack(input)) {
    const auto again = RawAudioPacket::unpack(RawAudioPacket::pack(audio->pcm, audio->format));
    if (!again || *again != *audio) __builtin_trap();
  }
  checkRoundTrip(input);
  return 0;
}
