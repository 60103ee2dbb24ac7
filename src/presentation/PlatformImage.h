#pragma once

#include "presentation/VideoImage.h"

namespace orvessa {

// A picture in the toolkit's own image type, handed to the frame delivery by the user interface.
// When it can give its pixels as a layer picture the layers show it like a decoded frame; when it
// cannot, the interface shows it itself from `broadcastImage`.
class PlatformImage {
 public:
  virtual ~PlatformImage() = default;
  // The picture over its full size, or null when it cannot be converted.
  virtual VideoImageRef layerImage() const = 0;
};

}  // namespace orvessa
