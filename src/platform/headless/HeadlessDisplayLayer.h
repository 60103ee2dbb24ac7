#pragma once

#include <cstddef>

#include "presentation/DisplayLayer.h"

namespace orvessa {

// A display layer with no screen behind it: it keeps the picture it was given, so a headless node
// (and a test) can see what a window would show.
class HeadlessDisplayLayer final : public DisplayLayer {
 public:
  void setContents(VideoImageRef image) override;

  const VideoImageRef& contents() const { return contents_; }
  // How many times the content was set, clearing included.
  std::size_t assignmentCount() const { return assignmentCount_; }

 private:
  VideoImageRef contents_;
  std::size_t assignmentCount_ = 0;
};

}  // namespace orvessa
