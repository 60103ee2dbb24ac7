/*
 * Gives the views of an access unit that the stream needs: whether it holds an IDR slice, its last
 * SPS or PPS, and its NAL units framed either with four-byte big-endian lengths or behind start
 * codes.
 */
#include "teacher/H264AccessUnit.h"

#include <algorithm>

#include "packets/ByteWriter.h"

namespace orvessa {

bool H264AccessUnit::isKeyframe() const {
  return std::any_of(nalUnits.begin(), nalUnits.end(),
                     [](const Bytes& nal) { return nalType(nal) == nalTypeIDR; });
}

std::optional<Bytes> H264AccessUnit::lastOfType(int type) const {
  for (auto nal = nalUnits.rbegin(); nal != nalUnits.rend(); ++nal) {
    if (nalType(*nal) == type) return *nal;
  }
  return std::nullopt;
}

Bytes H264AccessUnit::avccWithoutParameterSets() const {
  std::size_t size = 0;
  for (const auto& nal : nalUnits) size += 4 + nal.size();
  ByteWriter out(size);
  for (const auto& nal : nalUnits) {
    const int type = nalType(nal);
    // Empty units are skipped here but not in `annexB`.
    if (nal.empty() || type == nalTypeSPS || type == nalTypePPS) continue;
    out.u32be(static_cast<std::uint32_t>(nal.size())).bytes(nal);
  }
  return out.take();
}

Bytes H264AccessUnit::annexB() const {
  std::size_t size = 0;
  for (const auto& nal : nalUnits) size += 4 + nal.size();
  ByteWriter out(size);
  // u32be(1) writes 00 00 00 01, the four-byte start code.
  for (const auto& nal : nalUnits) out.u32be(1).bytes(nal);
  return out.take();
}

}  // namespace orvessa
