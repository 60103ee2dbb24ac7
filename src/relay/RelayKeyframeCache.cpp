/*
 * Keeps, per stream tier, one keyframe, a flag saying whether it is still current, and the last
 * SPS and PPS seen, each in an array of two indexed by the tier's raw value. store sets the flag
 * and interFrameForwarded clears it; currentFor and isRepeat read it, while cached and
 * candidateFor ignore it. The parameter sets live apart from the frames: remember records them,
 * fillMissing reads them back, and only clear drops them.
 */
#include "relay/RelayKeyframeCache.h"

namespace orvessa {

std::size_t RelayKeyframeCache::index(StreamTier tier) { return rawValue(tier); }

const RelayCachedIDRFrame* RelayKeyframeCache::cached(StreamTier tier) const {
  const auto& frame = frames_[index(tier)];
  return frame ? &*frame : nullptr;
}

const RelayCachedIDRFrame* RelayKeyframeCache::candidateFor(StreamTier tier) const {
  if (const auto* frame = cached(tier)) return frame;
  return tier == StreamTier::secondary ? cached(StreamTier::primary) : nullptr;
}

const RelayCachedIDRFrame* RelayKeyframeCache::currentFor(StreamTier tier) const {
  // A secondary tier that has its own keyframe never falls back to the primary one, even when its
  // own is stale.
  if (cached(tier)) return isCurrent_[index(tier)] ? cached(tier) : nullptr;
  if (tier != StreamTier::secondary) return nullptr;
  return isCurrent_[index(StreamTier::primary)] ? cached(StreamTier::primary) : nullptr;
}

bool RelayKeyframeCache::isRepeat(StreamTier tier, const Bytes& wireData) const {
  const auto* frame = cached(tier);
  return frame && !isCurrent_[index(tier)] && frame->wireData && *frame->wireData == wireData;
}

void RelayKeyframeCache::store(StreamTier tier, RelayCachedIDRFrame frame) {
  frames_[index(tier)] = std::move(frame);
  isCurrent_[index(tier)] = true;
}

void RelayKeyframeCache::interFrameForwarded(StreamTier tier) { isCurrent_[index(tier)] = false; }

void RelayKeyframeCache::fillMissing(StreamTier tier, std::optional<Bytes>& sps,
                                     std::optional<Bytes>& pps) const {
  if (!sps) sps = lastKnownSPS_[index(tier)];
  if (!pps) pps = lastKnownPPS_[index(tier)];
}

void RelayKeyframeCache::remember(StreamTier tier, const std::optional<Bytes>& sps,
                                  const std::optional<Bytes>& pps) {
  if (sps) lastKnownSPS_[index(tier)] = sps;
  if (pps) lastKnownPPS_[index(tier)] = pps;
}

std::size_t RelayKeyframeCache::count() const {
  return (frames_[0] ? 1 : 0) + (frames_[1] ? 1 : 0);
}

void RelayKeyframeCache::clear() {
  frames_ = {};
  isCurrent_ = {};
  lastKnownSPS_ = {};
  lastKnownPPS_ = {};
}

}  // namespace orvessa
