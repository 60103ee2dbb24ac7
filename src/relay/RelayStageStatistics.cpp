/*
 * Renders the statistics as one diagnostic log line. The fixed counters always appear, the two
 * command counters only when either is non-zero, and the per-downstream withheld counts only when
 * there are any.
 */
#include "relay/RelayStageStatistics.h"

#include "control/PeerText.h"

namespace orvessa {

std::string RelayStageStatistics::logLine() const {
  std::string line = "RelayEngine 統計：視訊轉發 " + std::to_string(videoFramesForwarded) +
                     "（送出 " + std::to_string(videoFrameSends) + " 份，等待關鍵幀略過 " +
                     std::to_string(videoFramesWithheld) + "），音訊 " +
                     std::to_string(audioPacketsForwarded) + "，控制訊息 " +
                     std::to_string(controlMessagesForwarded) + "，快取關鍵幀送出 " +
                     std::to_string(cachedIDRsServed) + "，擁塞回報 " +
                     std::to_string(congestedEvents) + "，向上游要求關鍵幀 " +
                     std::to_string(upstreamKeyframeRequests);
  if (commandsTooLarge > 0 || commandCopiesSkipped > 0) {
    line += "，過大指令未轉發 " + std::to_string(commandsTooLarge) + "，未讀取略過指令 " +
            std::to_string(commandCopiesSkipped);
  }
  if (withheldPerDownstream.empty()) return line;
  line += "；略過：";
  std::size_t named = 0;
  std::uint64_t others = 0;
  for (const auto& [name, count] : withheldPerDownstream) {
    // Past the eighth name, counts are only summed: with ten downstreams, the last two appear
    // together as one trailing total.
    if (named == maxNamedDownstreams) {
      others += count;
      continue;
    }
    // The separator goes before every entry but the first.
    if (named++ > 0) line += "、";
    line += PeerText::forLog(name, 64) + "=" + std::to_string(count);
  }
  if (others > 0) line += "、其他=" + std::to_string(others);
  return line;
}

}  // namespace orvessa
