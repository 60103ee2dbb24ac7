#pragma once

namespace orvessa {

// How broadcast pictures are decoded: not yet known (no decoder opened so far), on the CPU, or
// by the graphics hardware (VA-API).
enum class VideoDecoding { none, software, hardware };

}  // namespace orvessa
