#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "control/StreamTier.h"
#include "packets/Bytes.h"
#include "relay/RelayCachedIDRFrame.h"

namespace orvessa {

// The relay's keyframe state per stream tier: the last keyframe as sent, and the last parameter
// sets seen, which complete keyframes whose header left them out. One frame per tier at most.
// Not thread-safe: the relay engine keeps it under its state lock.
class RelayKeyframeCache {
 public:
  // Exactly this tier's keyframe, or null.
  const RelayCachedIDRFrame* cached(StreamTier tier) const;
  // This tier's keyframe; for `secondary` without one, the `primary` one, which a student on
  // the lower tier decodes just as well until its own tier's next keyframe.
  const RelayCachedIDRFrame* candidateFor(StreamTier tier) const;
  // `candidateFor(tier)` while it is still where the stream stands: no inter frame of the tier
  // it came from has been forwarded since it. Only such a keyframe lets a student that lost
  // pictures decode the next frames; an older one leaves it with references it never got.
  const RelayCachedIDRFrame* currentFor(StreamTier tier) const;
  // The same bytes as this tier's cached keyframe after inter frames followed it: the teacher
  // went back to it. The same keyframe twice in a row is no step back and not a repeat here.
  bool isRepeat(StreamTier tier, const Bytes& wireData) const;
  void store(StreamTier tier, RelayCachedIDRFrame frame);
  // An inter frame of `tier` went out: its cached keyframe is no longer current.
  void interFrameForwarded(StreamTier tier);

  // Fills a missing SPS or PPS from the last ones seen on `tier`.
  void fillMissing(StreamTier tier, std::optional<Bytes>& sps, std::optional<Bytes>& pps) const;
  // Keeps the known ones as the last seen on `tier`.
  void remember(StreamTier tier, const std::optional<Bytes>& sps, const std::optional<Bytes>& pps);

  // Cached keyframes, 0 to 2.
  std::size_t count() const;
  // Forgets keyframes and parameter sets: after the teacher's stream stops or its link is lost,
  // they belong to a stream that no longer exists.
  void clear();

 private:
  static std::size_t index(StreamTier tier);

  std::array<std::optional<RelayCachedIDRFrame>, 2> frames_;
  std::array<bool, 2> isCurrent_{};
  std::array<std::optional<Bytes>, 2> lastKnownSPS_;
  std::array<std::optional<Bytes>, 2> lastKnownPPS_;
};

}  // namespace orvessa
