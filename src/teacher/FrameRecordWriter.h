#pragma once

#include <cstddef>
#include <optional>

#include "packets/Bytes.h"
#include "teacher/H264AccessUnit.h"
#include "teacher/VideoFrameRecord.h"

namespace orvessa {

// Turns access units into "FZHV" records: a keyframe carries the newest SPS and PPS of the stream
// in its header (so a student can start decoding on any keyframe), every record carries its
// other NAL units as AVCC with 4-byte lengths, and the parameter sets never ride in the payload.
// Pictures before the first keyframe are left out: nothing could decode them.
class FrameRecordWriter {
 public:
  std::optional<VideoFrameRecord> record(const H264AccessUnit& unit);
  std::size_t skippedBeforeFirstKeyframe() const { return skipped_; }

 private:
  std::optional<Bytes> sps_;
  std::optional<Bytes> pps_;
  bool sawKeyframe_ = false;
  std::size_t skipped_ = 0;
};

}  // namespace orvessa
