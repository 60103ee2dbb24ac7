/*
 * Builds, inserts and finds the send-time SEI NAL unit. nalUnit assembles the RBSP: payload type
 * 5, one size byte, the 16-byte UUID, the 8-byte big-endian time, an optional 8-byte checksum and
 * the trailing bits. It escapes that RBSP behind the header byte. stamp splices that unit, behind
 * a 4-byte length, into an FZHV record's payload. readStamp walks the payload's length-prefixed
 * units up to the first slice and passes SEI units to readNalStamp, which unescapes the body and
 * walks its sei_messages for our UUID.
 */
#include "packets/H264SendTimeSEI.h"

#include <algorithm>

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"
#include "packets/H264FrameRecord.h"

namespace orvessa {
namespace {

// 16 + 8 = 24 bytes, and 32 with the checksum; both are below 255, so a single size byte carries
// them.
constexpr std::size_t messageSize = H264SendTimeSEI::uuid.size() + 8;
constexpr std::size_t messageWithChecksumSize = messageSize + 8;
constexpr int nalTypeAccessUnitDelimiter = 9;

// The payload with an emulation-prevention byte (03) after every 00 00 that a byte of 00..03
// follows, so that no start code can appear inside the unit.
void appendEscaped(Bytes& out, ByteView rbsp) {
  // zeros counts the zero bytes just written. After an inserted 03 it restarts, so 00 00 01
  // becomes 00 00 03 01, and 00 00 00 00 becomes 00 00 03 00 00.
  int zeros = 0;
  for (const auto byte : rbsp) {
    if (zeros >= 2 && byte <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
}

// This is the inverse of appendEscaped: any 03 after two zeros is dropped and the count restarts,
// so 00 00 03 00 00 03 01 yields 00 00 00 00 01.
Bytes unescaped(ByteView escaped) {
  Bytes out;
  out.reserve(escaped.size());
  int zeros = 0;
  for (const auto byte : escaped) {
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

// The most significant byte comes first, so 0x0102 is written as 00 00 00 00 00 00 01 02.
void appendU64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The caller must guarantee that 8 readable bytes follow `bytes`.
std::uint64_t readU64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

Bytes H264SendTimeSEI::nalUnit(std::uint64_t sendTimeUs,
                               std::optional<std::uint64_t> pictureChecksum) {
  Bytes rbsp;
  rbsp.push_back(payloadTypeUserDataUnregistered);
  // The size covers only the message body (UUID, time, optional checksum), not the type and size
  // bytes.
  rbsp.push_back(static_cast<std::uint8_t>(pictureChecksum ? messageWithChecksumSize : messageSize));
  rbsp.insert(rbsp.end(), uuid.begin(), uuid.end());
  appendU64(rbsp, sendTimeUs);
  if (pictureChecksum) appendU64(rbsp, *pictureChecksum);
  rbsp.push_back(0x80);  // rbsp_trailing_bits: the stop bit, then byte alignment
  // Header byte 0x06: forbidden bit 0, nal_ref_idc 0, type 6. It is pushed before escaping, so
  // only the RBSP is escaped.
  Bytes nal{static_cast<std::uint8_t>(nalTypeSEI)};  // nal_ref_idc 0: nothing refers to it
  appendEscaped(nal, rbsp);
  return nal;
}

Bytes H264SendTimeSEI::stamp(ByteView fzhv, std::uint64_t sendTimeUs,
                             std::optional<std::uint64_t> pictureChecksum) {
  const auto header = H264FrameRecord::readHeader(fzhv);
  // A record whose payloadStart equals its length has no units to go in front of, so a copy is
  // returned.
  if (!header || header->payloadStart >= fzhv.size()) return Bytes(fzhv.begin(), fzhv.end());
  const ByteView payload = fzhv.subspan(header->payloadStart);
  // An access unit delimiter must stay the first unit.
  std::size_t insertAt = 0;
  // At least 5 bytes are needed: the first unit's 4-byte length and its header byte at payload[4].
  if (payload.size() > 4) {
    const ByteReader in(payload);
    const std::size_t firstLength = in.u32be(0);
    // A first unit that overruns the payload is not trusted as a delimiter, and the SEI goes
    // first. For 00 00 00 02 09 10 …, the length is 2 and the type is 9, so insertAt is 6.
    if ((payload[4] & 0x1F) == nalTypeAccessUnitDelimiter && firstLength <= payload.size() - 4) {
      insertAt = 4 + firstLength;
    }
  }
  const Bytes sei = nalUnit(sendTimeUs, pictureChecksum);
  ByteWriter out(fzhv.size() + 4 + sei.size());
  // The record header carries only the key flag and parameter-set lengths, so the bytes before the
  // payload are copied unchanged.
  out.bytes(fzhv.first(header->payloadStart + insertAt))
      .u32be(static_cast<std::uint32_t>(sei.size()))
      .bytes(sei)
      .bytes(payload.subspan(insertAt));
  return out.take();
}

std::optional<std::uint64_t> H264SendTimeSEI::read(ByteView avccPayload) {
  const auto found = readStamp(avccPayload);
  if (!found) return std::nullopt;
  return found->sendTimeUs;
}

std::optional<std::uint64_t> H264SendTimeSEI::readNalUnit(ByteView nal) {
  const auto found = readNalStamp(nal);
  if (!found) return std::nullopt;
  return found->sendTimeUs;
}

std::optional<H264SendTimeSEI::Stamp> H264SendTimeSEI::readStamp(ByteView avccPayload) {
  std::size_t position = 0;
  // The loop needs more than 4 remaining bytes (a length and a header byte), and it looks at no
  // more than maxUnitsScanned units.
  for (int unit = 0; unit < maxUnitsScanned && avccPayload.size() - position > 4; ++unit) {
    const std::size_t length = ByteReader(avccPayload).u32be(position);
    position += 4;
    // A zero or overrunning length ends the search, not just this unit.
    if (length == 0 || length > avccPayload.size() - position) return std::nullopt;
    const ByteView nal = avccPayload.subspan(position, length);
    const int type = nal[0] & 0x1F;
    if (type >= 1 && type <= 5) return std::nullopt;  // a slice: the access unit's SEI are past
    if (type == nalTypeSEI) {
      // An SEI without our message does not stop the scan; later units before the first slice are
      // still checked.
      if (auto found = readNalStamp(nal)) return found;
    }
    position += length;
  }
  return std::nullopt;
}

std::optional<H264SendTimeSEI::Stamp> H264SendTimeSEI::readNalStamp(ByteView nal) {
  if (nal.size() < 2 || (nal[0] & 0x1F) != nalTypeSEI) return std::nullopt;
  // The header byte is skipped, and sizes are then counted on the unescaped bytes.
  const Bytes rbsp = unescaped(nal.subspan(1));
  std::size_t position = 0;
  // sei_message()s until the trailing bits: type and size each as a run of FF bytes plus a last.
  const auto readValue = [&](std::size_t& value) {
    value = 0;
    while (position < rbsp.size()) {
      const std::uint8_t byte = rbsp[position++];
      value += byte;
      if (byte != 0xFF) return true;
    }
    return false;
  };
  // A single remaining byte is taken as the trailing bits and ends the walk.
  while (rbsp.size() - position > 1) {
    std::size_t payloadType = 0;
    std::size_t payloadSize = 0;
    if (!readValue(payloadType) || !readValue(payloadSize)) return std::nullopt;
    if (payloadSize > rbsp.size() - position) return std::nullopt;
    const auto* message = rbsp.data() + position;
    // Requiring size ≥ 24 keeps the UUID comparison and the time read inside the message.
    if (payloadType == payloadTypeUserDataUnregistered && payloadSize >= messageSize &&
        std::equal(uuid.begin(), uuid.end(), message)) {
      Stamp found;
      found.sendTimeUs = readU64(message + uuid.size());
      // A message longer than 32 bytes still counts; bytes past the checksum are ignored.
      if (payloadSize >= messageWithChecksumSize) {
        found.pictureChecksum = readU64(message + messageSize);
      }
      return found;
    }
    position += payloadSize;
  }
  return std::nullopt;
}

}  // namespace orvessa
