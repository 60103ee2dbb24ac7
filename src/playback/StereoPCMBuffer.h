#pragma once

#include <cstddef>
#include <vector>

namespace orvessa {

// One converted chunk of broadcast sound: deinterleaved 32-bit float stereo, one plane per
// channel, at the rate the output is connected at.
struct StereoPCMBuffer {
  std::vector<float> left;
  std::vector<float> right;

  std::size_t frameCount() const { return left.size(); }
};

}  // namespace orvessa
