
/*
 * Counts probe datagrams under one mutex shared by the receiving and reporting threads. record
 * parses each datagram, adds it to the running totals and to the current window, and counts
 * forward sequence gaps. windowStats turns the window into Mb/s and a loss percentage, then starts
 * the next window. resetForProbe clears everything for a new probe. makeProbePacket and
 * parseProbePacket define the 18-byte header both sides share.
 */
#include "multicast/MulticastProbeStats.h"

#include <algorithm>

#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"
#include "packets/PacketMagic.h"
#include "runtime/SystemClock.h"

namespace orvessa {

namespace {
// Windows read closer together than this are measured as this long.
constexpr double minWindowSeconds = 0.001;
}  // namespace

MulticastProbeStats::MulticastProbeStats(const Clock& clock)
    : clock_(clock), windowStart_(clock.monotonicNow()) {}

MulticastProbeStats::MulticastProbeStats() : MulticastProbeStats(SystemClock::shared()) {}

void MulticastProbeStats::resetForProbe() {
  std::lock_guard guard(lock);
  totalPackets_ = 0;
  totalBytes_ = 0;
  lastSeq_.reset();
  gaps_ = 0;
  windowStart_ = clock_.monotonicNow();
  windowPackets_ = 0;
  windowBytes_ = 0;
}

void MulticastProbeStats::record(ByteView packet) {
  // Parsed before taking the lock, so a datagram that is no probe never contends with the
  // reporter.
  const auto probe = parseProbePacket(packet);
  if (!probe) return;
  const auto size = static_cast<std::int64_t>(packet.size());
  std::lock_guard guard(lock);
  // Only a forward jump counts as loss; a duplicate, a late datagram or a wrapped counter adds
  // nothing.
  if (lastSeq_ && probe->seq > *lastSeq_) gaps_ += probe->seq - *lastSeq_ - 1;
  lastSeq_ = probe->seq;
  totalPackets_ += 1;
  totalBytes_ += size;
  windowPackets_ += 1;
  windowBytes_ += size;
}

MulticastProbeStats::WindowStats MulticastProbeStats::windowStats() {
  std::lock_guard guard(lock);
  const auto now = clock_.monotonicNow();
  const double elapsed = std::chrono::duration<double>(now - windowStart_).count();
  WindowStats stats;
  // Bytes × 8 / 10^6 / seconds: 1,250,000 bytes over 1 s gives 10 Mb/s. The floor keeps two reads
  // in quick succession from dividing by zero.
  stats.mbps = double(windowBytes_) * 8 / 1'000'000 / std::max(elapsed, minWindowSeconds);
  // Loss covers the whole probe, not the window: 990 received and 10 gaps give 1%. It stays 0 with
  // no gaps, so an empty probe never divides 0 by 0.
  if (gaps_ != 0) stats.lossPercent = double(gaps_) / (double(totalPackets_) + gaps_) * 100;
  stats.packets = windowPackets_;
  windowPackets_ = 0;
  windowBytes_ = 0;
  windowStart_ = now;
  return stats;
}

std::int64_t MulticastProbeStats::totalPackets() const {
  std::lock_guard guard(lock);
  return totalPackets_;
}

std::int64_t MulticastProbeStats::totalBytes() const {
  std::lock_guard guard(lock);
  return totalBytes_;
}

std::uint32_t MulticastProbeStats::gaps() const {
  std::lock_guard guard(lock);
  return gaps_;
}

std::optional<std::uint32_t> MulticastProbeStats::lastSeq() const {
  std::lock_guard guard(lock);
  return lastSeq_;
}

Bytes MulticastProbeStats::makeProbePacket(std::uint32_t seq, std::uint16_t stage,
                                           int payloadSize) {
  return makeProbePacket(seq, stage, payloadSize, SystemClock::shared());
}

Bytes MulticastProbeStats::makeProbePacket(std::uint32_t seq, std::uint16_t stage, int payloadSize,
                                           const Clock& clock) {
  // Negative sizes clamp to 0 before the cast to size_t.
  const std::size_t payload = payloadSize > 0 ? std::size_t(payloadSize) : 0;
  const double sendTime =
      std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
  ByteWriter out(headerSize + payload);
  // Magic at 0–3, seq at 4–7, send time at 8–15, stage at 16–17, which is why headerSize is 18.
  out.magic(PacketMagic::multicastProbe).u32be(seq).f64le(sendTime).u16be(stage).zeros(payload);
  return out.take();
}

std::optional<MulticastProbeStats::ProbeHeader> MulticastProbeStats::parseProbePacket(
    ByteView data) {
  const ByteReader in(data);
  // The length check keeps offsets 4 and 16 inside the data; the send time is not read back.
  if (data.size() < headerSize || !in.startsWith(PacketMagic::multicastProbe)) return std::nullopt;
  return ProbeHeader{in.u32be(4), in.u16be(16)};
}

}  // namespace orvessa
