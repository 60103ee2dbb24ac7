#pragma once

#include <optional>

#include "net/SharedBytes.h"
#include "packets/Bytes.h"

namespace orvessa {

// The last keyframe of one stream tier, kept exactly as it went out on the links (an "FZFR" link
// frame, or the whole "FZT2" packet), so a student joining or recovering mid-stream is sent the
// very bytes everyone else got, shared rather than copied.
struct RelayCachedIDRFrame {
  SharedBytes wireData;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};

}  // namespace orvessa
