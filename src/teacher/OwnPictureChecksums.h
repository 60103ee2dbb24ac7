#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "teacher/VideoFrameRecord.h"

namespace orvessa {

class LibavcodecH264Decoder;

// The teacher's own decoder behind its encoder: it decodes every record it is given as a student
// decodes it (libavcodec, software, no frame threads) and gives the `PictureChecksum` of the
// picture, which an undamaged student's picture of the same record equals bit for bit. Costs one
// decode per frame, so only a stream that asks for it has one. One thread at a time.
class OwnPictureChecksums {
 public:
  OwnPictureChecksums();
  ~OwnPictureChecksums();
  OwnPictureChecksums(const OwnPictureChecksums&) = delete;
  OwnPictureChecksums& operator=(const OwnPictureChecksums&) = delete;

  // The checksum of `record`'s picture; none when it did not decode (a record before the first
  // keyframe, a broken one), and the student then judges no picture of it.
  std::optional<std::uint64_t> of(const VideoFrameRecord& record);

 private:
  std::unique_ptr<LibavcodecH264Decoder> decoder_;
  std::optional<std::uint64_t> lastChecksum_;
  bool decoded_ = false;
};

}  // namespace orvessa
