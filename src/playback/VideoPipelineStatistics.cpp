#include "playback/VideoPipelineStatistics.h"

namespace orvessa {
namespace {

std::string millisecondsText(std::optional<std::chrono::milliseconds> value) {
  return value ? std::to_string(value->count()) : "-";
}

}  // namespace

std::string VideoPipelineStatistics::logLine() const {
  using std::to_string;
  const auto ms = [](std::chrono::nanoseconds time) {
    return to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
  };
  return "影像統計 received=" + to_string(framesIngested) + " decoded=" + to_string(picturesDecoded) +
         " shown=" + to_string(picturesDelivered) + " decodeErrors=" + to_string(decodeErrors) +
         " droppedNoReference=" + to_string(framesDroppedWithoutReference) +
         " droppedLostReference=" + to_string(framesDroppedLostReference) +
         " droppedBehindDecoder=" + to_string(framesDroppedBehindDecoder) +
         " refusedOversize=" + to_string(framesRefusedOversize) +
         " droppedStrangerDatagrams=" + to_string(multicastDatagramsFromStrangers) +
         " keyframeRequests=" + to_string(keyframeRequests) +
         " firstPictureMs=" + millisecondsText(timeToFirstPicture) + " stalls=" + to_string(stalls) +
         " longestStallMs=" + to_string(longestStall.count()) +
         " lastStallMs=" + to_string(lastStall.count()) +
         " lastStallEndedMsAgo=" + millisecondsText(sinceLastStallEnded) +
         " decodeMs=" + ms(decodeTime) + " convertMs=" + ms(conversionTime);
}

}  // namespace orvessa
