/*
 * Tests BroadcastFrameDelivery as KioskModeController sees it, with headless windows, input and
 * display layers and a ManualScheduler running the main queue. Decoded pictures are folded into
 * one main-queue update that shows only the newest, each tagged with a delivery generation that
 * clearBroadcastImage advances so older pictures are dropped. applyImage and setBroadcastImage act
 * at once on every registered layer, and a layer registered later gets the latest picture on
 * registration. The last test feeds a real H.264 clip through StudentVideoPipeline to check that
 * stopping and clearing leave the layers empty.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "H264TestClip.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "platform/headless/HeadlessDisplayLayer.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "support/TempDir.h"
#include "support/RecordingSystemActions.h"

namespace {

using orvessa::HeadlessDisplayLayer;
using orvessa::KioskModeController;
using orvessa::VideoImage;
using orvessa::VideoImageRef;

// A new 4 by 2 image on each call; tests compare pictures by identity, so each call yields a
// distinct one.
VideoImageRef picture() { return VideoImage::allocate(4, 2); }

// A platform image whose layer image is the given pixels; given null, it is an image with no layer
// pixels.
class StillImage final : public orvessa::PlatformImage {
 public:
  explicit StillImage(VideoImageRef pixels) : pixels_(std::move(pixels)) {}
  VideoImageRef layerImage() const override { return pixels_; }

 private:
  VideoImageRef pixels_;
};

// The frame delivery as the kiosk controller sees it, with the headless platform around it.
struct FrameDeliveryTest : ::testing::Test {
  orvessa::ManualScheduler scheduler;
  std::shared_ptr<orvessa::SerialQueue> mainQueue = scheduler.makeQueue("main");
  orvessa::test::MemoryPreferenceStore store;
  orvessa::KioskConfig config{store};
  orvessa::HeadlessWindowSystem windows{{orvessa::Screen{"main", {0, 0, 1920, 1080}}}};
  orvessa::HeadlessInputInterceptor interceptor{mainQueue};
  orvessa::test::RecordingSystemActions systemActions;
  std::shared_ptr<orvessa::BroadcastFrameDelivery> delivery =
      orvessa::BroadcastFrameDelivery::create(mainQueue);
  std::shared_ptr<KioskModeController> kiosk = KioskModeController::create({
      .mainQueue = mainQueue,
      .config = config,
      .windowSystem = windows,
      .interceptor = interceptor,
      .systemActions = systemActions,
      .frameDelivery = delivery,
  });
  std::shared_ptr<HeadlessDisplayLayer> lockLayer = std::make_shared<HeadlessDisplayLayer>();
  std::shared_ptr<HeadlessDisplayLayer> previewLayer = std::make_shared<HeadlessDisplayLayer>();
  int observableChanges = 0;

  // Counts the kiosk's observable changes, which these tests expect only when hasBroadcastFrame
  // flips.
  void SetUp() override {
    kiosk->onObservablesChanged = [this] { ++observableChanges; };
    delivery->registerVideoLayer(lockLayer);
    delivery->registerVideoLayer(previewLayer);
  }
};

TEST_F(FrameDeliveryTest, PicturesFasterThanTheMainQueueShowOnlyTheNewestInOneUpdate) {
  const auto generation = delivery->currentDeliveryGeneration();
  const auto first = picture(), second = picture(), third = picture();
  delivery->deliverDecodedImage(first, generation);
  delivery->deliverDecodedImage(second, generation);
  delivery->deliverDecodedImage(third, std::nullopt);  // no generation: taken under the current one
  // Three deliveries, one task on the main queue: the later pictures take the waiting one's place
  // instead of posting again.
  EXPECT_EQ(scheduler.pendingCount(), 1u) << "one main-queue update at a time";
  EXPECT_EQ(scheduler.runUntilIdle(), 1u);
  for (const auto& layer : {lockLayer, previewLayer}) {
    EXPECT_EQ(layer->contents(), third);
    EXPECT_EQ(layer->assignmentCount(), 1u);
  }
  EXPECT_TRUE(delivery->hasBroadcastFrame());
  EXPECT_EQ(delivery->latestImage(), third);
  EXPECT_EQ(observableChanges, 1);

  // The next picture is a new update, and hasBroadcastFrame does not change again.
  delivery->deliverDecodedImage(first, generation);
  scheduler.runUntilIdle();
  EXPECT_EQ(lockLayer->contents(), first);
  EXPECT_EQ(observableChanges, 1);
}

TEST_F(FrameDeliveryTest, PictureOfAClearedGenerationIsNeverShown) {
  const auto before = delivery->currentDeliveryGeneration();
  // Accepted, waiting for the main queue, when the broadcast is cleared.
  delivery->deliverDecodedImage(picture(), before);
  // Clearing advances the generation by one, so the picture already waiting and the one delivered
  // after it, both tagged with before, never reach a layer.
  delivery->clearBroadcastImage();
  scheduler.runUntilIdle();
  // Decoded for the old stream, arriving afterwards.
  delivery->deliverDecodedImage(picture(), before);
  scheduler.runUntilIdle();
  EXPECT_EQ(delivery->currentDeliveryGeneration(), before + 1);
  EXPECT_FALSE(lockLayer->contents());
  EXPECT_FALSE(delivery->hasBroadcastFrame());
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(FrameDeliveryTest, LayersJoiningMidBroadcastShowTheLatestPictureAtOnce) {
  const auto shown = picture();
  // applyImage works at once, without the main queue; a layer registered afterwards is handed the
  // current picture.
  delivery->applyImage(shown);
  auto lateWindow = std::make_shared<HeadlessDisplayLayer>();
  delivery->registerVideoLayer(lateWindow);
  EXPECT_EQ(lateWindow->contents(), shown);

  delivery->unregisterVideoLayer(previewLayer);
  lockLayer.reset();  // a destroyed layer leaves the set by itself
  delivery->applyImage(picture());
  EXPECT_EQ(previewLayer->contents(), shown);
  EXPECT_NE(lateWindow->contents(), shown);
  // Two assignments: one on registration and one from the second applyImage.
  EXPECT_EQ(lateWindow->assignmentCount(), 2u);
}

TEST_F(FrameDeliveryTest, ClearingEmptiesEveryLayer) {
  delivery->applyImage(picture());
  delivery->clearBroadcastImage();
  EXPECT_FALSE(delivery->hasBroadcastFrame());
  EXPECT_FALSE(delivery->latestImage());
  EXPECT_FALSE(lockLayer->contents());
  EXPECT_FALSE(previewLayer->contents());
  // One assignment for the picture and one for the clear; observableChanges counts the frame
  // appearing and going.
  EXPECT_EQ(lockLayer->assignmentCount(), 2u);
  EXPECT_EQ(observableChanges, 2);
}

TEST_F(FrameDeliveryTest, PlatformImagesShowOnTheLayersOrAsTheBroadcastImage) {
  const auto pixels = picture();
  // Convertible pixels go straight onto the layers, and broadcastImage stays empty.
  delivery->setBroadcastImage(std::make_shared<StillImage>(pixels));
  EXPECT_EQ(lockLayer->contents(), pixels);
  EXPECT_FALSE(delivery->broadcastImage());

  auto unconvertible = std::make_shared<StillImage>(nullptr);
  // An image without layer pixels is kept as the broadcast image instead, and still counts as a
  // frame.
  delivery->setBroadcastImage(unconvertible);
  EXPECT_EQ(delivery->broadcastImage(), unconvertible);
  EXPECT_TRUE(delivery->hasBroadcastFrame());

  // nullptr clears both the broadcast image and the layers.
  delivery->setBroadcastImage(nullptr);
  EXPECT_FALSE(delivery->broadcastImage());
  EXPECT_FALSE(delivery->hasBroadcastFrame());
  EXPECT_FALSE(lockLayer->contents());
}

TEST_F(FrameDeliveryTest, NothingOfAStoppedStreamReachesTheLayers) {
  orvessa::test::TempDir folder;
  const auto frames = orvessa::test::makeH264TestClip(
      orvessa::test::twoColourSource("red", "blue", 64, 48), 4, 4, folder / "clip.h264");
  auto pipeline = orvessa::StudentVideoPipeline::create(scheduler);
  pipeline->showPicturesOn(delivery);
  pipeline->startUnicast();
  // The first frame decodes and, once the scheduler runs, shows at the clip's 64-pixel width.
  pipeline->ingestFrame(frames[0].record(), 0);
  scheduler.runUntilIdle();
  ASSERT_TRUE(lockLayer->contents());
  ASSERT_EQ(lockLayer->contents()->width(), 64);

  // The teacher stops the stream while frames are still queued for decoding.
  pipeline->ingestFrame(frames[1].record(), 0);
  pipeline->ingestFrame(frames[2].record(), 0);
  // Two frames are still queued when the pipeline stops and the delivery is cleared; after the
  // queues run the layer is empty, and its only assignments are the first picture and the clear.
  pipeline->stop();
  delivery->clearBroadcastImage();
  scheduler.runUntilIdle();
  EXPECT_FALSE(lockLayer->contents());
  EXPECT_EQ(lockLayer->assignmentCount(), 2u);
  EXPECT_FALSE(delivery->hasBroadcastFrame());
}

}  // namespace
