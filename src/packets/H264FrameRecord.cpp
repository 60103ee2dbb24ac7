
#include "packets/H264FrameRecord.h"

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
bool classifyParameterSet(ByteView nal, H264FrameRecord::ParameterSets& found) {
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

Bytes H264FrameRecord::pack(ByteView data, bool key, std::optional<ByteView> sps,
                                     std::optional<ByteView> pps) {
  // A parameter set longer than its 16-bit length field could say would make the header lie about
  // where the frame starts; such a set is left out (it does not exist in real H.264 streams).
  if (sps && sps->size() > maxParameterSetSize) sps.reset();
  if (pps && pps->size() > maxParameterSetSize) pps.reset();
  const ByteView spsBytes = sps.value_or(ByteView{});
  const ByteView ppsBytes = pps.value_or(ByteView{});
  ByteWriter out(headerSize + spsBytes.size() + ppsBytes.size() + data.size());
  out.magic(magic)
      .u8(key ? 1 : 0)
      .u16be(static_cast<std::uint16_t>(spsBytes.size()))
      .u16be(static_cast<std::uint16_t>(ppsBytes.size()))
      .bytes(spsBytes)
      .bytes(ppsBytes)
      .bytes(data);
  return out.take();
}

std::optional<H264FrameRecord::Header> H264FrameRecord::readHeader(
    ByteView data) {
  const ByteReader in(data);
  if (data.size() <= headerSize || !in.startsWith(magic)) return std::nullopt;
  Header header;
  header.key = in.u8(4) == 1;
  header.spsLength = in.u16be(5);
  header.ppsLength = in.u16be(7);
  std::size_t position = headerSize;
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

std::optional<H264FrameRecord::Frame> H264FrameRecord::unpack(ByteView data) {
  const auto header = readHeader(data);
  // A frame carries at least one payload byte.
  if (!header || header->payloadStart >= data.size()) return std::nullopt;
  Frame frame;
  frame.key = header->key;
  if (header->sps) frame.sps.emplace(header->sps->begin(), header->sps->end());
  if (header->pps) frame.pps.emplace(header->pps->begin(), header->pps->end());
  const ByteView payload = data.subspan(header->payloadStart);
  frame.annexB.assign(payload.begin(), payload.end());
  return frame;
}

H264FrameRecord::ParameterSets H264FrameRecord::extractParameterSetsFromAnnexB(ByteView data) {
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

H264FrameRecord::ParameterSets H264FrameRecord::extractParameterSetsFromAVCC(ByteView data) {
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

bool H264FrameRecord::isParameterSetNAL(ByteView nal) {
  if (nal.empty()) return false;
  const std::uint8_t type = nalType(nal[0]);
  return type == nalTypeSPS || type == nalTypePPS;
}

}  // namespace orvessa
