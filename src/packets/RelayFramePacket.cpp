/*
 * Wraps, unwraps and inspects tiered frames. The 17-byte header is the magic, the tier byte at 4,
 * the big-endian sequence at 5 and the timestamp at 9, followed by the inner FZHV frame unchanged.
 * The other helpers read that inner frame. isKeyframe and asFZFRWireData read it directly, while
 * parseFZHVMetadata and buildFZHVFrame delegate to H264FrameRecord.
 */
#include "packets/RelayFramePacket.h"

#include "packets/AirPlayClock.h"
#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"
#include "packets/H264FrameRecord.h"

namespace orvessa {

Bytes RelayFramePacket::pack() const {
  ByteWriter out(headerSize + innerFZHV.size());
  out.magic(magic).u8(rawValue(tier)).u32be(seq).u64be(timestampUs).bytes(innerFZHV);
  return out.take();
}

std::optional<RelayFramePacket> RelayFramePacket::unpack(ByteView data) {
  const ByteReader in(data);
  // With `<=`, at least one byte of inner frame is required.
  if (data.size() <= headerSize || !in.startsWith(magic)) return std::nullopt;
  // A tier byte that streamTierFromRawValue does not map rejects the packet.
  const auto tier = streamTierFromRawValue(in.u8(4));
  if (!tier) return std::nullopt;
  const ByteView inner = in.from(headerSize);
  return RelayFramePacket{*tier, in.u32be(5), in.u64be(9), Bytes(inner.begin(), inner.end())};
}

bool RelayFramePacket::isKeyframe() const {
  // Byte 4 is the key flag right after the inner magic, and only the value 1 counts.
  return innerFZHV.size() >= 5 && ByteReader::startsWith(innerFZHV, PacketMagic::h264Frame) &&
         innerFZHV[4] == 1;
}

Bytes RelayFramePacket::asFZFRWireData() const {
  ByteWriter out(linkFrameMagic.size() + innerFZHV.size());
  out.magic(linkFrameMagic).bytes(innerFZHV);
  return out.take();
}

// The division truncates to whole microseconds.
std::uint64_t RelayFramePacket::nowMicros() { return AirPlayClock::nowNanoseconds() / 1000; }

RelayFramePacket::ParsedFZHVMetadata RelayFramePacket::parseFZHVMetadata(ByteView data) {
  ParsedFZHVMetadata parsed;
  const auto header = H264FrameRecord::readHeader(data);
  // Non-records keep isH264 false and the default isKeyframe true.
  if (!header) return parsed;
  parsed.isH264 = true;
  parsed.isKeyframe = header->key;
  // Delta frames return without parameter sets or payload.
  if (!parsed.isKeyframe) return parsed;

  if (header->sps) parsed.sps.emplace(header->sps->begin(), header->sps->end());
  if (header->pps) parsed.pps.emplace(header->pps->begin(), header->pps->end());
  if (header->payloadStart < data.size()) {
    const ByteView payload = data.subspan(header->payloadStart);
    parsed.avccPayload.emplace(payload.begin(), payload.end());
  }
  // Only a missing set is filled from the payload; one taken from the header is kept.
  if ((!parsed.sps || !parsed.pps) && parsed.avccPayload) {
    auto fromPayload = H264FrameRecord::extractParameterSetsFromAVCC(*parsed.avccPayload);
    if (!parsed.sps) parsed.sps = std::move(fromPayload.sps);
    if (!parsed.pps) parsed.pps = std::move(fromPayload.pps);
  }
  // This depends only on the header lengths, so the flag stays set even when the payload supplied
  // both sets.
  parsed.needsParamInjection = header->spsLength == 0 || header->ppsLength == 0;
  return parsed;
}

Bytes RelayFramePacket::buildFZHVFrame(bool isKeyframe, ByteView sps, ByteView pps,
                                       ByteView avccPayload) {
  return H264FrameRecord::pack(avccPayload, isKeyframe, sps, pps);
}

}  // namespace orvessa
