// Frame records from the network into the video pipeline: relay wrappers, "FZHV" records with
// their parameter sets and AVCC payloads (on to libavcodec), JPEG stills. The first byte picks a
// stop before the frame, so streams start, break and restart.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "packets/Bytes.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/ManualScheduler.h"

namespace {

struct World {
  orvessa::ManualScheduler scheduler;
  std::shared_ptr<orvessa::StudentVideoPipeline> pipeline =
      orvessa::StudentVideoPipeline::create(scheduler);
  World() {
    pipeline->init([] { return std::uint64_t{1}; }, [] { return std::optional<std::uint64_t>(); },
                   [](orvessa::VideoImageRef image, std::uint64_t) {
                     // Touch the picture's corners: a wrong size would read out of bounds.
                     if (image) {
                       (void)image->pixel(0, 0);
                       (void)image->pixel(image->width() - 1, image->height() - 1);
                     }
                   });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  if (data[0] & 1) world.pipeline->stop();
  world.pipeline->ingestFrame(orvessa::Bytes(data + 1, data + size), (data[0] & 2) ? 1000 : 0);
  world.scheduler.runUntilIdle();
  return 0;
}
