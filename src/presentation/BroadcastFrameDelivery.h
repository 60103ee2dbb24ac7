#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "presentation/DisplayLayer.h"
#include "presentation/PlatformImage.h"
#include "presentation/VideoImage.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

// Shows decoded broadcast pictures on every registered display layer at once. Pictures come from
// the video decode queue; at most one main-queue update is pending at any time and it shows the
// newest picture, so a busy main queue skips pictures instead of queueing them. The delivery
// generation lets the owner reject, in one step, every picture of a stream it has cleared, wherever
// that picture still is.
//
// `deliverDecodedImage` and `currentDeliveryGeneration` may be called on any queue; everything
// else runs on the main queue. `frameDeliveryLock` guards only the pending picture, the two
// generations and the scheduled flag, and is never held while layers change.
//
// The composition root owns the one of a process and hands it to the video pipeline (pictures in),
// the stream control (clearing) and the views (layers); the kiosk controller redraws the lock
// windows on its changes.
class BroadcastFrameDelivery : public std::enable_shared_from_this<BroadcastFrameDelivery> {
 public:
  static std::shared_ptr<BroadcastFrameDelivery> create(std::shared_ptr<SerialQueue> mainQueue);

  BroadcastFrameDelivery(const BroadcastFrameDelivery&) = delete;
  BroadcastFrameDelivery& operator=(const BroadcastFrameDelivery&) = delete;

  // `hasBroadcastFrame` or `broadcastImage` changed; main queue.
  std::function<void()> onObservablesChanged;

  // Observable fields (main queue).
  bool hasBroadcastFrame() const { return hasBroadcastFrame_; }
  const std::shared_ptr<const PlatformImage>& broadcastImage() const { return broadcastImage_; }
  // The picture on screen now; layers that register later start with it.
  const VideoImageRef& latestImage() const { return latestImage_; }

  std::uint64_t currentDeliveryGeneration() const;
  // A picture from the decode queue. With a generation other than the current one it is dropped;
  // without one it is taken under the current generation.
  void deliverDecodedImage(VideoImageRef image, std::optional<std::uint64_t> generation);

  void registerVideoLayer(const std::shared_ptr<DisplayLayer>& layer);
  void unregisterVideoLayer(const std::shared_ptr<DisplayLayer>& layer);
  std::size_t videoLayerCount() const;

  void applyImage(VideoImageRef image);
  // Null clears the broadcast.
  void setBroadcastImage(std::shared_ptr<const PlatformImage> image);
  // All streams stopped: every picture of the old generation is rejected from now on and the
  // layers are emptied.
  void clearBroadcastImage();

 private:
  explicit BroadcastFrameDelivery(std::shared_ptr<SerialQueue> mainQueue);

  void showPendingPicture();
  void setHasBroadcastFrame(bool value);
  void setContentsOfEveryLayer(const VideoImageRef& image);

  std::shared_ptr<SerialQueue> mainQueue_;

  // Main queue.
  bool hasBroadcastFrame_ = false;
  std::shared_ptr<const PlatformImage> broadcastImage_;
  VideoImageRef latestImage_;
  std::vector<std::weak_ptr<DisplayLayer>> videoLayers_;

  mutable std::mutex frameDeliveryLock_;
  VideoImageRef pendingDecodedImage_;
  std::uint64_t pendingImageGeneration_ = 0;
  std::uint64_t deliveryGeneration_ = 0;
  bool frameDeliveryScheduled_ = false;
};

}  // namespace orvessa
