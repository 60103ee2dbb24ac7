#pragma once

#include "presentation/VideoImage.h"

namespace orvessa {

// One place on screen that shows the teacher's broadcast: a lock window's surface or the main
// window's preview. The frame delivery keeps every registered layer and sets the same picture on
// all of them in one main-queue task, so a toolkit repaints them together. The layer scales the
// picture to fit, keeping its aspect ratio, over a transparent background, without animating the
// change.
//
// Main queue only.
class DisplayLayer {
 public:
  virtual ~DisplayLayer() = default;
  // Shows `image`; null removes the content (the layer shows nothing).
  virtual void setContents(VideoImageRef image) = 0;
};

}  // namespace orvessa
