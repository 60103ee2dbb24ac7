/*
 * Gathers decoded pictures from any thread into at most one pending main-queue update, then hands
 * the newest picture to every registered layer. `deliverDecodedImage` stores the picture together
 * with the delivery generation it was accepted under. `showPendingPicture` takes it on the main
 * queue and applies it only if no `clearBroadcastImage` has raised the generation in between.
 * Layers are held weakly and pruned whenever the list is walked.
 */
#include "presentation/BroadcastFrameDelivery.h"

#include <algorithm>

namespace orvessa {

std::shared_ptr<BroadcastFrameDelivery> BroadcastFrameDelivery::create(
    std::shared_ptr<SerialQueue> mainQueue) {
  return std::shared_ptr<BroadcastFrameDelivery>(new BroadcastFrameDelivery(std::move(mainQueue)));
}

BroadcastFrameDelivery::BroadcastFrameDelivery(std::shared_ptr<SerialQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

std::uint64_t BroadcastFrameDelivery::currentDeliveryGeneration() const {
  std::lock_guard guard(frameDeliveryLock_);
  return deliveryGeneration_;
}

void BroadcastFrameDelivery::deliverDecodedImage(VideoImageRef image,
                                                   std::optional<std::uint64_t> generation) {
  if (!image) return;
  {
    std::lock_guard guard(frameDeliveryLock_);
    // An untagged picture is stamped with the current generation, so a clear that comes before the
    // main-queue update still rejects it.
    if (generation && *generation != deliveryGeneration_) return;
    // Overwrites any picture still pending, so only the newest one reaches the screen.
    pendingDecodedImage_ = std::move(image);
    pendingImageGeneration_ = deliveryGeneration_;
    // The update already posted will pick this picture up.
    if (frameDeliveryScheduled_) return;
    frameDeliveryScheduled_ = true;
  }
  std::weak_ptr<BroadcastFrameDelivery> weak = weak_from_this();
  // Captured weakly so a queued update does not keep the delivery alive; if it is gone by then,
  // the update does nothing.
  mainQueue_->post([weak] {
    if (auto self = weak.lock()) self->showPendingPicture();
  });
}

void BroadcastFrameDelivery::showPendingPicture() {
  VideoImageRef image;
  std::uint64_t imageGeneration = 0;
  std::uint64_t currentGeneration = 0;
  {
    std::lock_guard guard(frameDeliveryLock_);
    image = std::move(pendingDecodedImage_);
    pendingDecodedImage_.reset();
    imageGeneration = pendingImageGeneration_;
    currentGeneration = deliveryGeneration_;
    // Cleared under the lock, so a picture delivered after this point posts a fresh update instead
    // of being left pending with no one to show it.
    frameDeliveryScheduled_ = false;
  }
  // Catches a clear that ran after the picture was stored but before this update: the generations
  // then differ and the picture is discarded.
  if (image && imageGeneration == currentGeneration) applyImage(std::move(image));
}

void BroadcastFrameDelivery::registerVideoLayer(const std::shared_ptr<DisplayLayer>& layer) {
  if (!layer) return;
  // Removing the layer first keeps it from being listed twice when it registers again, and also
  // drops expired entries.
  unregisterVideoLayer(layer);
  videoLayers_.push_back(layer);
  // A window opened in the middle of a broadcast shows the current picture at once.
  if (latestImage_) layer->setContents(latestImage_);
}

void BroadcastFrameDelivery::unregisterVideoLayer(const std::shared_ptr<DisplayLayer>& layer) {
  std::erase_if(videoLayers_, [&](const std::weak_ptr<DisplayLayer>& entry) {
    auto registered = entry.lock();
    return !registered || registered == layer;
  });
}

std::size_t BroadcastFrameDelivery::videoLayerCount() const {
  return static_cast<std::size_t>(std::count_if(
      videoLayers_.begin(), videoLayers_.end(),
      [](const std::weak_ptr<DisplayLayer>& entry) { return !entry.expired(); }));
}

void BroadcastFrameDelivery::applyImage(VideoImageRef image) {
  latestImage_ = image;
  setHasBroadcastFrame(true);
  setContentsOfEveryLayer(image);
}

void BroadcastFrameDelivery::setBroadcastImage(std::shared_ptr<const PlatformImage> image) {
  if (!image) {
    clearBroadcastImage();
    return;
  }
  // A picture that has a layer image takes the same path as decoded pictures; any other picture is
  // only kept as `broadcastImage_`, and the layers stay as they are.
  if (auto layerImage = image->layerImage()) {
    applyImage(std::move(layerImage));
    return;
  }
  broadcastImage_ = std::move(image);
  hasBroadcastFrame_ = true;
  if (onObservablesChanged) onObservablesChanged();
}

void BroadcastFrameDelivery::clearBroadcastImage() {
  {
    std::lock_guard guard(frameDeliveryLock_);
    // Raising the generation under the lock rejects both the pending picture and any picture still
    // on its way from the decode queue.
    ++deliveryGeneration_;
    pendingDecodedImage_.reset();
  }
  latestImage_.reset();
  const bool hadImage = broadcastImage_ != nullptr;
  broadcastImage_.reset();
  // Observers are told once if either the flag or the platform image changed.
  if (hasBroadcastFrame_) {
    hasBroadcastFrame_ = false;
    if (onObservablesChanged) onObservablesChanged();
  } else if (hadImage && onObservablesChanged) {
    onObservablesChanged();
  }
  setContentsOfEveryLayer(nullptr);
}

void BroadcastFrameDelivery::setHasBroadcastFrame(bool value) {
  // Observers hear only of a change.
  if (hasBroadcastFrame_ == value) return;
  hasBroadcastFrame_ = value;
  if (onObservablesChanged) onObservablesChanged();
}

void BroadcastFrameDelivery::setContentsOfEveryLayer(const VideoImageRef& image) {
  // Copied first: a layer may unregister itself, or another, while its content changes.
  std::vector<std::shared_ptr<DisplayLayer>> layers;
  layers.reserve(videoLayers_.size());
  // Entries whose layer has gone are removed while the live ones are copied.
  std::erase_if(videoLayers_, [&](const std::weak_ptr<DisplayLayer>& entry) {
    auto layer = entry.lock();
    if (!layer) return true;
    layers.push_back(std::move(layer));
    return false;
  });
  for (const auto& layer : layers) layer->setContents(image);
}

}  // namespace orvessa
