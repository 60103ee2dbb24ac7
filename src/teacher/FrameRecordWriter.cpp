#include "teacher/FrameRecordWriter.h"

#include "packets/H264FrameRecord.h"

namespace orvessa {

std::optional<VideoFrameRecord> FrameRecordWriter::record(const H264AccessUnit& unit) {
  // Parameter sets count wherever they appear, also in a picture that is left out.
  if (auto sps = unit.lastOfType(H264AccessUnit::nalTypeSPS)) sps_ = std::move(sps);
  if (auto pps = unit.lastOfType(H264AccessUnit::nalTypePPS)) pps_ = std::move(pps);

  const bool key = unit.isKeyframe();
  if (key) sawKeyframe_ = true;
  if (!sawKeyframe_) {
    ++skipped_;
    return std::nullopt;
  }
  const Bytes payload = unit.avccWithoutParameterSets();
  // An access unit of parameter sets alone has no picture to send.
  if (payload.empty()) return std::nullopt;

  std::optional<ByteView> sps;
  std::optional<ByteView> pps;
  if (key && sps_) sps = ByteView(*sps_);
  if (key && pps_) pps = ByteView(*pps_);
  return VideoFrameRecord{H264FrameRecord::pack(payload, key, sps, pps), key, std::nullopt};
}

}  // namespace orvessa
