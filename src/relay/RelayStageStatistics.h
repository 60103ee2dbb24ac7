#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvessa {

// What the relay stage did, counted since the engine was made (never reset): the teacher's
// counters plus what the engine itself held back. Shown periodically in the diagnostic log.
struct RelayStageStatistics {
  // Video frames and tiered packets taken from the teacher (each once, whatever the fan-out).
  std::uint64_t videoFramesForwarded = 0;
  // Copies handed to downstream links.
  std::uint64_t videoFrameSends = 0;
  // Frames a downstream did not get because it was waiting for a keyframe.
  std::uint64_t videoFramesWithheld = 0;
  std::uint64_t audioPacketsForwarded = 0;
  std::uint64_t controlMessagesForwarded = 0;
  // Commands, from either side, not passed on because they were larger than a relay passes.
  std::uint64_t commandsTooLarge = 0;
  // Copies of commands a link was not handed because it already held the most it may unread.
  std::uint64_t commandCopiesSkipped = 0;
  std::uint64_t cachedIDRsServed = 0;
  std::uint64_t congestedEvents = 0;
  std::uint64_t upstreamKeyframeRequests = 0;
  // Frames withheld per downstream still connected (name, count), only those with any.
  std::vector<std::pair<std::string, std::uint64_t>> withheldPerDownstream;

  // Most downstreams named in one log line; the rest are summed up.
  static constexpr std::size_t maxNamedDownstreams = 8;

  std::string logLine() const;

  bool operator==(const RelayStageStatistics&) const = default;
};

}  // namespace orvessa
