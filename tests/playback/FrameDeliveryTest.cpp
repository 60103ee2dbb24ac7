#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "H264TestClip.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "platform/headless/HeadlessDisplayLayer.h"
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

VideoImageRef picture() { return VideoImage::allocate(4, 2); }

class StillImage final : public orvessa::PlatformImage {
 public:
  explicit StillImage(VideoImageRef pixels) : pixels_(std::move(pixels)) {}
  VideoImageRef layerImage() const override { return pixels_; }

 private:
  VideoImageRef pixels_;
};

// The frame-delivery half of the kiosk controller, with the headless platform around it.
struct FrameDeliveryTest : ::testing::Test {
  orvessa::ManualScheduler scheduler;
  std::shared_ptr<orvessa::SerialQueue> mainQueue = scheduler.makeQueue("main");
  orvessa::test::MemoryPreferenceStore store;
  orvessa::KioskConfig config{store};
  orvessa::HeadlessWindowSystem windows{{orvessa::Screen{"main", {0, 0, 1920, 1080}}}};
  orvessa::HeadlessInputInterceptor interceptor{mainQueue};
  orvessa::test::RecordingSystemActions systemActions;
  std::shared_ptr<KioskModeController> kiosk = KioskModeController::create({
      .mainQueue = mainQueue,
      .config = config,
      .windowSystem = windows,
      .interceptor = interceptor,
      .systemActions = systemActions,
  });
  std::shared_ptr<HeadlessDisplayLayer> lockLayer = std::make_shared<HeadlessDisplayLayer>();
  std::shared_ptr<HeadlessDisplayLayer> previewLayer = std::make_shared<HeadlessDisplayLayer>();
  int observableChanges = 0;

  void SetUp() override {
    kiosk->onObservablesChanged = [this] { ++observableChanges; };
    kiosk->registerVideoLayer(lockLayer);
    kiosk->registerVideoLayer(previewLayer);
  }
};

TEST_F(FrameDeliveryTest, PicturesFasterThanTheMainQueueShowOnlyTheNewestInOneUpdate) {
  const auto generation = kiosk->currentDeliveryGeneration();
  const auto first = picture(), second = picture(), third = picture();
  kiosk->deliverDecodedCGImage(first, generation);
  kiosk->deliverDecodedCGImage(second, generation);
  kiosk->deliverDecodedCGImage(third, std::nullopt);  // no generation: taken under the current one
  EXPECT_EQ(scheduler.pendingCount(), 1u) << "one main-queue update at a time";
  EXPECT_EQ(scheduler.runUntilIdle(), 1u);
  for (const auto& layer : {lockLayer, previewLayer}) {
    EXPECT_EQ(layer->contents(), third);
    EXPECT_EQ(layer->assignmentCount(), 1u);
  }
  EXPECT_TRUE(kiosk->hasBroadcastFrame());
  EXPECT_EQ(kiosk->latestCGImage(), third);
  EXPECT_EQ(observableChanges, 1);

  // The next picture is a new update, and hasBroadcastFrame does not change again.
  kiosk->deliverDecodedCGImage(first, generation);
  scheduler.runUntilIdle();
  EXPECT_EQ(lockLayer->contents(), first);
  EXPECT_EQ(observableChanges, 1);
}

TEST_F(FrameDeliveryTest, PictureOfAClearedGenerationIsNeverShown) {
  const auto before = kiosk->currentDeliveryGeneration();
  // Accepted, waiting for the main queue, when the broadcast is cleared.
  kiosk->deliverDecodedCGImage(picture(), before);
  kiosk->clearBroadcastImage();
  scheduler.runUntilIdle();
  // Decoded for the old stream, arriving afterwards.
  kiosk->deliverDecodedCGImage(picture(), before);
  scheduler.runUntilIdle();
  EXPECT_EQ(kiosk->currentDeliveryGeneration(), before + 1);
  EXPECT_FALSE(lockLayer->contents());
  EXPECT_FALSE(kiosk->hasBroadcastFrame());
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(FrameDeliveryTest, LayersJoiningMidBroadcastShowTheLatestPictureAtOnce) {
  const auto shown = picture();
  kiosk->applyCGImage(shown);
  auto lateWindow = std::make_shared<HeadlessDisplayLayer>();
  kiosk->registerVideoLayer(lateWindow);
  EXPECT_EQ(lateWindow->contents(), shown);

  kiosk->unregisterVideoLayer(previewLayer);
  lockLayer.reset();  // a destroyed layer leaves the set by itself
  kiosk->applyCGImage(picture());
  EXPECT_EQ(previewLayer->contents(), shown);
  EXPECT_NE(lateWindow->contents(), shown);
  EXPECT_EQ(lateWindow->assignmentCount(), 2u);
}

TEST_F(FrameDeliveryTest, ClearingEmptiesEveryLayer) {
  kiosk->applyCGImage(picture());
  kiosk->clearBroadcastImage();
  EXPECT_FALSE(kiosk->hasBroadcastFrame());
  EXPECT_FALSE(kiosk->latestCGImage());
  EXPECT_FALSE(lockLayer->contents());
  EXPECT_FALSE(previewLayer->contents());
  EXPECT_EQ(lockLayer->assignmentCount(), 2u);
  EXPECT_EQ(observableChanges, 2);
}

TEST_F(FrameDeliveryTest, PlatformImagesShowOnTheLayersOrAsTheBroadcastImage) {
  const auto pixels = picture();
  kiosk->setBroadcastImage(std::make_shared<StillImage>(pixels));
  EXPECT_EQ(lockLayer->contents(), pixels);
  EXPECT_FALSE(kiosk->broadcastImage());

  auto unconvertible = std::make_shared<StillImage>(nullptr);
  kiosk->setBroadcastImage(unconvertible);
  EXPECT_EQ(kiosk->broadcastImage(), unconvertible);
  EXPECT_TRUE(kiosk->hasBroadcastFrame());

  kiosk->setBroadcastImage(nullptr);
  EXPECT_FALSE(kiosk->broadcastImage());
  EXPECT_FALSE(kiosk->hasBroadcastFrame());
  EXPECT_FALSE(lockLayer->contents());
}

TEST_F(FrameDeliveryTest, NothingOfAStoppedStreamReachesTheLayers) {
  orvessa::test::TempDir folder;
  const auto frames = orvessa::test::makeH264TestClip(
      orvessa::test::twoColourSource("red", "blue", 64, 48), 4, 4, folder / "clip.h264");
  auto pipeline = orvessa::StudentVideoPipeline::create(scheduler);
  std::weak_ptr<KioskModeController> weakKiosk = kiosk;
  pipeline->init([weakKiosk] { return weakKiosk.lock()->currentDeliveryGeneration(); }, nullptr,
                 [weakKiosk](VideoImageRef image, std::uint64_t generation) {
                   auto k = weakKiosk.lock();
                   if (k) k->deliverDecodedCGImage(std::move(image), generation);
                 });
  pipeline->startUnicast();
  pipeline->ingestFrame(frames[0].record(), 0);
  scheduler.runUntilIdle();
  ASSERT_TRUE(lockLayer->contents());
  ASSERT_EQ(lockLayer->contents()->width(), 64);

  // The teacher stops the stream while frames are still queued for decoding.
  pipeline->ingestFrame(frames[1].record(), 0);
  pipeline->ingestFrame(frames[2].record(), 0);
  pipeline->stop();
  kiosk->clearBroadcastImage();
  scheduler.runUntilIdle();
  EXPECT_FALSE(lockLayer->contents());
  EXPECT_EQ(lockLayer->assignmentCount(), 2u);
  EXPECT_FALSE(kiosk->hasBroadcastFrame());
}

}  // namespace
