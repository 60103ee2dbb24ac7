#include "multicast/MulticastFormat.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"

namespace orvessa {

namespace {

constexpr std::uint8_t nalTypeSPS = 7;
constexpr std::uint8_t nalTypePPS = 8;
constexpr std::size_t maxParameterSetSize = std::numeric_limits<std::uint16_t>::max();

std::uint8_t nalType(std::uint8_t firstByte) { return firstByte & 0x1F; }

// Keeps the first SPS and the first PPS seen; true once both are known.
bool classifyParameterSet(ByteView nal, MulticastFormat::ParameterSets& found) {
  if (nal.empty()) return found.sps && found.pps;
  const std::uint8_t type = nalType(nal[0]);
  if (type == nalTypeSPS && !found.sps) found.sps.emplace(nal.begin(), nal.end());
  if (type == nalTypePPS && !found.pps) found.pps.emplace(nal.begin(), nal.end());
  return found.sps && found.pps;
}

// Length of the Annex-B start code at `i` (00 00 01 or 00 00 00 01), or 0 when there is none.
std::size_t startCodeLength(ByteView data, std::size_t i) {
  const std::size_t left = data.size() - i;
  if (left >= 3 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
  if (left >= 4 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
    return 4;
  return 0;
}

// Where the next start code begins at or after `from`, or the end of the data.
std::size_t nextStartCode(ByteView data, std::size_t from) {
  for (std::size_t k = from; k + 3 <= data.size(); ++k) {
    if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) {
      // A four-byte start code begins one byte earlier than the three bytes it ends with.
      return (k > from && data[k - 1] == 0) ? k - 1 : k;
    }
  }
  return data.size();
}

}  // namespace

Bytes MulticastFormat::packH264Frame(ByteView data, bool key, std::optional<ByteView> sps,
                                     std::optional<ByteView> pps) {
  // A parameter set longer than its 16-bit length field could say would make the header lie about
  // where the frame starts; such a set is left out (it does not exist in real H.264 streams).
  if (sps && sps->size() > maxParameterSetSize) sps.reset();
  if (pps && pps->size() > maxParameterSetSize) pps.reset();
  const ByteView spsBytes = sps.value_or(ByteView{});
  const ByteView ppsBytes = pps.value_or(ByteView{});
  ByteWriter out(videoHeaderSize + spsBytes.size() + ppsBytes.size() + data.size());
  out.magic(videoMagic)
      .u8(key ? 1 : 0)
      .u16be(static_cast<std::uint16_t>(spsBytes.size()))
      .u16be(static_cast<std::uint16_t>(ppsBytes.size()))
      .bytes(spsBytes)
      .bytes(ppsBytes)
      .bytes(data);
  return out.take();
}

std::optional<MulticastFormat::H264FrameHeader> MulticastFormat::readH264FrameHeader(
    ByteView data) {
  const ByteReader in(data);
  if (data.size() <= videoHeaderSize || !in.startsWith(videoMagic)) return std::nullopt;
  H264FrameHeader header;
  header.key = in.u8(4) == 1;
  header.spsLength = in.u16be(5);
  header.ppsLength = in.u16be(7);
  std::size_t position = videoHeaderSize;
  if (header.spsLength != 0 && position + header.spsLength <= data.size()) {
    header.sps = in.slice(position, header.spsLength);
    position += header.spsLength;
  }
  if (header.ppsLength != 0 && position + header.ppsLength <= data.size()) {
    header.pps = in.slice(position, header.ppsLength);
    position += header.ppsLength;
  }
  header.payloadStart = position;
  return header;
}

std::optional<MulticastFormat::H264Frame> MulticastFormat::unpackH264Frame(ByteView data) {
  const auto header = readH264FrameHeader(data);
  // A frame carries at least one payload byte.
  if (!header || header->payloadStart >= data.size()) return std::nullopt;
  H264Frame frame;
  frame.key = header->key;
  if (header->sps) frame.sps.emplace(header->sps->begin(), header->sps->end());
  if (header->pps) frame.pps.emplace(header->pps->begin(), header->pps->end());
  const ByteView payload = data.subspan(header->payloadStart);
  frame.annexB.assign(payload.begin(), payload.end());
  return frame;
}

Bytes MulticastFormat::packAudio(ByteView pcm, const AudioFormatInfo& format) {
  ByteWriter out(audioHeaderSize + pcm.size());
  out.magic(audioMagic)
      .u32le(AudioFormatInfo::wireSampleRate(format.sampleRate))
      .u8(AudioFormatInfo::wireChannelCount(format.channels))
      .u8(format.bits)
      .u8(format.isFloat ? 1 : 0)
      .u8(format.interleaved ? 1 : 0)
      .zeros(2)
      .bytes(pcm);
  return out.take();
}

std::optional<MulticastFormat::Audio> MulticastFormat::unpackAudio(ByteView data) {
  const ByteReader in(data);
  if (data.size() <= audioHeaderSize || !in.startsWith(audioMagic)) return std::nullopt;
  Audio audio;
  const std::uint32_t rate = in.u32le(4);
  audio.format.channels = in.u8(8);
  audio.format.bits = in.u8(9);
  if (rate == 0 || audio.format.channels == 0 || audio.format.bits == 0) return std::nullopt;
  audio.format.sampleRate = rate;
  audio.format.isFloat = in.u8(10) == 1;
  audio.format.interleaved = in.u8(11) == 1;
  const ByteView pcm = in.from(audioHeaderSize);
  audio.pcm.assign(pcm.begin(), pcm.end());
  return audio;
}

MulticastFormat::ParameterSets MulticastFormat::extractParameterSetsFromAnnexB(ByteView data) {
  ParameterSets found;
  if (data.size() <= 3) return found;
  std::size_t i = 0;
  while (i + 4 <= data.size()) {
    const std::size_t codeLength = startCodeLength(data, i);
    if (codeLength == 0) {
      ++i;
      continue;
    }
    const std::size_t nalStart = i + codeLength;
    if (nalStart >= data.size()) break;
    const std::size_t nalEnd = nextStartCode(data, nalStart);
    if (classifyParameterSet(data.subspan(nalStart, nalEnd - nalStart), found)) break;
    i = nalEnd;
  }
  return found;
}

MulticastFormat::ParameterSets MulticastFormat::extractParameterSetsFromAVCC(ByteView data) {
  ParameterSets found;
  std::size_t offset = 0;
  while (data.size() - offset >= 5) {
    const std::size_t length = ByteReader::loadU32BE(data.data() + offset);
    if (length == 0 || length > data.size() - offset - 4) break;
    if (classifyParameterSet(data.subspan(offset + 4, length), found)) break;
    offset += 4 + length;
  }
  return found;
}

bool MulticastFormat::isParameterSetNAL(ByteView nal) {
  if (nal.empty()) return false;
  const std::uint8_t type = nalType(nal[0]);
  return type == nalTypeSPS || type == nalTypePPS;
}

void MulticastFormat::xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  // Separate buffers always: saying so lets the compiler use vector registers.
  std::uint8_t* __restrict out = dst;
  const std::uint8_t* __restrict in = src;
  for (std::size_t i = 0; i < n; ++i) out[i] ^= in[i];
}

bool MulticastFormat::travelsWhole(ByteView message) {
  if (ByteReader::startsWith(message, chunkMagic) || ByteReader::startsWith(message, fecMagic))
    return true;
  if (ByteReader::startsWith(message, videoMagic) ||
      ByteReader::startsWith(message, tieredVideoMagic))
    return false;
  return message.size() <= directSendLimit;
}

std::vector<MulticastFormat::OutgoingDatagram> MulticastFormat::cutIntoDatagrams(
    ByteView message, std::uint32_t& nextMessageID) {
  std::vector<OutgoingDatagram> datagrams;
  if (travelsWhole(message)) {
    datagrams.push_back({Bytes(message.begin(), message.end()), false});
    return datagrams;
  }
  if (message.empty() || message.size() > maxCutMessageSize) return datagrams;

  const std::uint32_t messageID = nextMessageID++;
  const std::size_t chunkCount = (message.size() + maxChunkPayload - 1) / maxChunkPayload;
  const bool parity = chunkCount >= 2;
  const bool paced = chunkCount >= minPacedChunks;
  datagrams.reserve(chunkCount + (parity ? (chunkCount + fecGroupSize - 1) / fecGroupSize : 0));

  std::uint8_t parityBuffer[maxChunkPayload];
  std::size_t groupStart = 0;
  std::size_t longest = 0;
  std::uint16_t lengthXor = 0;
  for (std::size_t i = 0; i < chunkCount; ++i) {
    const ByteView payload =
        message.subspan(i * maxChunkPayload,
                        std::min(maxChunkPayload, message.size() - i * maxChunkPayload));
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
      xorInto(parityBuffer, payload.data(), payload.size());
      longest = std::max(longest, payload.size());
      lengthXor ^= static_cast<std::uint16_t>(payload.size());
      const std::size_t groupLength = i - groupStart + 1;
      const bool groupEnds = groupLength == fecGroupSize || i == chunkCount - 1;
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
    if (paced && i > 0 && i % fecGroupSize == 0) datagrams.back().pauseAfter = true;
  }
  return datagrams;
}

}  // namespace orvessa
