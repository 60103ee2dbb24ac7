#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "packets/Bytes.h"
#include "runtime/Clock.h"

namespace orvessa {

// The student's count of the teacher's probe datagrams ("FZMP"): throughput per reporting window
// and loss since the probe started. `record` runs on the probe receiver's thread, `resetForProbe`
// and `windowStats` on the probe control's side; `lock` makes each of them atomic.
class MulticastProbeStats {
 public:
  static constexpr std::size_t headerSize = 18;
  static constexpr std::size_t maxUDPPayload = 1472;
  static constexpr std::size_t defaultPayloadSize = 1454;

  struct ProbeHeader {
    std::uint32_t seq = 0;
    std::uint16_t stage = 0;
  };

  struct WindowStats {
    double mbps = 0;
    double lossPercent = 0;
    std::int64_t packets = 0;
  };

  explicit MulticastProbeStats(const Clock& clock);
  MulticastProbeStats();

  void resetForProbe();
  // Counts one received datagram; anything that is not a probe datagram counts nowhere.
  void record(ByteView packet);
  // Reads the current window and starts a new one.
  WindowStats windowStats();

  std::int64_t totalPackets() const;
  std::int64_t totalBytes() const;
  std::uint32_t gaps() const;
  std::optional<std::uint32_t> lastSeq() const;

  // The probe datagram: "FZMP", the sequence number, the send time (seconds since 1970 as a
  // little-endian double, from the clock's wall time), the stage, then `payloadSize` zero bytes
  // (a negative size counts as 0).
  static Bytes makeProbePacket(std::uint32_t seq, std::uint16_t stage,
                               int payloadSize = static_cast<int>(defaultPayloadSize));
  static Bytes makeProbePacket(std::uint32_t seq, std::uint16_t stage, int payloadSize,
                               const Clock& clock);
  static std::optional<ProbeHeader> parseProbePacket(ByteView data);

 private:
  const Clock& clock_;
  mutable std::mutex lock;
  std::int64_t totalPackets_ = 0;
  std::int64_t totalBytes_ = 0;
  std::optional<std::uint32_t> lastSeq_;
  std::uint32_t gaps_ = 0;
  std::chrono::nanoseconds windowStart_;
  std::int64_t windowPackets_ = 0;
  std::int64_t windowBytes_ = 0;
};

}  // namespace orvessa
