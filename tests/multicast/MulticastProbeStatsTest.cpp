/*
 * Tests MulticastProbeStats: building and parsing probe datagrams, and counting received probes
 * into totals, loss from forward sequence gaps, and per-window packet counts and throughput read
 * through windowStats. A ManualClock fixes send times and window lengths, and the last test calls
 * record and windowStats from two threads.
 */
#include "multicast/MulticastProbeStats.h"

#include <gtest/gtest.h>

#include <thread>

#include "packets/ByteReader.h"
#include "packets/ByteTestHelpers.h"
#include "runtime/ManualClock.h"

namespace {

using namespace std::chrono_literals;
using orvessa::ByteReader;
using orvessa::Bytes;
using orvessa::ManualClock;
using orvessa::MulticastProbeStats;

// A stage-3 probe whose default 1454 payload bytes bring it to 1472 bytes, the per-probe size that
// the byte and throughput checks below rely on.
Bytes probe(std::uint32_t seq, int payload = 1454) {
  static const ManualClock clock;
  return MulticastProbeStats::makeProbePacket(seq, 3, payload, clock);
}

TEST(MulticastProbeStatsTest, ProbeDatagramCarriesALittleEndianSendTime) {
  ManualClock clock;
  clock.setWallTime(orvessa::Clock::WallTime(1'700'000'000'500ms));
  const Bytes packet = MulticastProbeStats::makeProbePacket(0x01020304, 0x0506, 4, clock);
  EXPECT_EQ(packet, orvessa::test::hexBytes(
                        "46 5A 4D 50 01020304 00002040FC54D941 0506 00000000"));
  // The send time is wall time in seconds stored as a little-endian double, so 1'700'000'000'500
  // ms reads back as 1'700'000'000.5.
  EXPECT_EQ(ByteReader(packet).f64le(8), 1'700'000'000.5);
  EXPECT_EQ(MulticastProbeStats::makeProbePacket(1, 1).size(), MulticastProbeStats::maxUDPPayload);
  // A negative payload size gives a bare header.
  EXPECT_EQ(MulticastProbeStats::makeProbePacket(1, 1, -5).size(), MulticastProbeStats::headerSize);
}

TEST(MulticastProbeStatsTest, ParsingNeedsTheWholeHeader) {
  const Bytes packet = probe(77, 0);
  const auto parsed = MulticastProbeStats::parseProbePacket(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->seq, 77u);
  EXPECT_EQ(parsed->stage, 3);
  // 17 bytes is one short of the 18-byte header (1472 - 1454), so parsing fails.
  EXPECT_FALSE(MulticastProbeStats::parseProbePacket(orvessa::ByteView(packet).first(17)));
  Bytes foreign = packet;
  // Changing one magic byte makes the datagram foreign.
  foreign[3] = 'Q';
  EXPECT_FALSE(MulticastProbeStats::parseProbePacket(foreign));
}

TEST(MulticastProbeStatsTest, OnlyForwardJumpsCountAsLoss) {
  ManualClock clock;
  MulticastProbeStats stats(clock);
  // Sequence numbers 1, 2, 5: the jump past 3 and 4 counts two gaps, so loss is 2 of 5 expected,
  // 40 %.
  for (const std::uint32_t seq : {1, 2, 5}) stats.record(probe(seq));
  EXPECT_EQ(stats.gaps(), 2u);
  EXPECT_DOUBLE_EQ(stats.windowStats().lossPercent, 40.0);

  stats.resetForProbe();
  // After the reset, 5 followed by 3 is a backward jump and counts nothing; lastSeq is the last
  // one recorded, 4, not the highest.
  for (const std::uint32_t seq : {5, 3, 4}) stats.record(probe(seq));
  EXPECT_EQ(stats.gaps(), 0u);
  EXPECT_EQ(stats.lastSeq(), 4u);
  EXPECT_EQ(stats.totalPackets(), 3);
  EXPECT_EQ(stats.totalBytes(), 3 * 1472);
}

TEST(MulticastProbeStatsTest, WindowsMeasureThroughputWhileLossStaysCumulative) {
  ManualClock clock;
  MulticastProbeStats stats(clock);
  stats.record(probe(1));
  stats.record(probe(3));
  clock.advance(2s);
  const auto first = stats.windowStats();
  EXPECT_EQ(first.packets, 2);
  // Two 1472-byte probes over 2 s give 23552 bits / 2 s = 0.011776 Mbit/s, and the gap at 2 gives
  // a loss of 1 in 3.
  EXPECT_DOUBLE_EQ(first.mbps, 2 * 1472 * 8 / 1e6 / 2);
  EXPECT_DOUBLE_EQ(first.lossPercent, 100.0 / 3);

  // Reading a window starts the next one, so an immediate second read holds no packets, while loss
  // keeps its value.
  const auto second = stats.windowStats();
  EXPECT_EQ(second.packets, 0);
  EXPECT_EQ(second.mbps, 0);
  EXPECT_DOUBLE_EQ(second.lossPercent, first.lossPercent);

  // A window shorter than a millisecond is measured as one.
  stats.record(probe(4));
  clock.advance(500us);
  EXPECT_DOUBLE_EQ(stats.windowStats().mbps, 1472 * 8 / 1e6 / 0.001);
}

TEST(MulticastProbeStatsTest, DatagramsThatAreNotProbesCountNowhere) {
  ManualClock clock;
  MulticastProbeStats stats(clock);
  // A probe one byte short of its header and a non-probe datagram: neither one is counted.
  stats.record(orvessa::ByteView(probe(1)).first(17));
  stats.record(orvessa::test::asciiBytes("FZMC and whatever follows it"));
  EXPECT_EQ(stats.totalPackets(), 0);
  EXPECT_EQ(stats.totalBytes(), 0);
  EXPECT_FALSE(stats.lastSeq());
  EXPECT_EQ(stats.windowStats().packets, 0);
}

TEST(MulticastProbeStatsTest, WindowsReadWhileRecordingLoseNoDatagram) {
  MulticastProbeStats stats;
  constexpr int count = 20000;
  const Bytes packet = probe(1, 0);
  std::thread receiver([&] {
    for (int i = 0; i < count; ++i) stats.record(packet);
  });
  std::int64_t counted = 0;
  while (stats.totalPackets() < count) counted += stats.windowStats().packets;
  receiver.join();
  counted += stats.windowStats().packets;
  EXPECT_EQ(counted, count);
}

}  // namespace
