/*
 * Turns a statistics record into one diagnostic log line: every counter as key=value in a fixed
 * order, times not known yet as "-", and the two latency pairs in milliseconds with one decimal,
 * written only when both of a pair's percentiles are present.
 */
#include "playback/VideoPipelineStatistics.h"

namespace orvessa {
namespace {

std::string millisecondsText(std::optional<std::chrono::milliseconds> value) {
  return value ? std::to_string(value->count()) : "-";
}

std::string latencyText(std::chrono::microseconds value) {
  // Rounds to the nearest tenth of a millisecond: 1250 µs gives (1250 + 50) / 100 = 13 tenths,
  // written "1.3"; 1249 µs gives 12 tenths, "1.2".
  const auto tenths = (value.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// " nameP50Ms=1.2 nameP99Ms=3.4", or nothing without samples.
std::string latencyFields(const char* name, std::optional<std::chrono::microseconds> p50,
                          std::optional<std::chrono::microseconds> p99) {
  // A pair is written whole or not at all: a p50 without a p99 leaves out both fields.
  if (!p50 || !p99) return "";
  return std::string(" ") + name + "P50Ms=" + latencyText(*p50) + " " + name +
         "P99Ms=" + latencyText(*p99);
}

}  // namespace

std::string VideoPipelineStatistics::logLine() const {
  using std::to_string;
  // duration_cast truncates, so 1999999 ns is written as "1".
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
         " decodeMs=" + ms(decodeTime) + " convertMs=" + ms(conversionTime) +
         " matchedPictures=" + to_string(picturesMatched) +
         " damagedPictures=" + to_string(picturesDamaged) +
         latencyFields("arrivalToShown", arrivalToShownP50, arrivalToShownP99) +
         latencyFields("sendToShown", sendToShownP50, sendToShownP99);
}

}  // namespace orvessa
