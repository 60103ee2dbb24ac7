/*
 * Keeps the last image set on the layer and counts every assignment.
 */
#include "platform/headless/HeadlessDisplayLayer.h"

namespace orvessa {

void HeadlessDisplayLayer::setContents(VideoImageRef image) {
  contents_ = std::move(image);
  ++assignmentCount_;
}

}  // namespace orvessa
