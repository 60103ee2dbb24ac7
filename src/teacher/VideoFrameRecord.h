#pragma once

#include <cstdint>
#include <optional>

#include "packets/Bytes.h"

namespace orvessa {

// One picture as the teacher sends it: the "FZHV" record and whether it is a keyframe.
struct VideoFrameRecord {
  Bytes fzhv;
  bool isKeyframe = false;
  // The checksum of the picture a student's decoder makes of it (`OwnPictureChecksums`), sent
  // with the send time when the stream checks its pictures.
  std::optional<std::uint64_t> pictureChecksum;
};

}  // namespace orvessa
