#pragma once

#include "packets/Bytes.h"

namespace orvessa {

// One picture as the teacher sends it: the "FZHV" record and whether it is a keyframe.
struct VideoFrameRecord {
  Bytes fzhv;
  bool isKeyframe = false;
};

}  // namespace orvessa
