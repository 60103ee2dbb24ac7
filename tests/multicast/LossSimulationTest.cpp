// Messages of 1, 5, 30 and 110 chunks cross a link that loses each datagram independently with
// probability 0.5 %, 1 % or 5 %. The reassembler must deliver exactly the messages whose losses
// the format can repair (at most one lost chunk per parity group, with that group's parity
// received, and no loss in a lone last chunk), each byte for byte, and nothing else. The table it
// prints sets the delivered fraction beside the probability computed from the format.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "multicast/ChunkReassembler.h"
#include "multicast/MulticastFormat.h"
#include "packets/ByteReader.h"
#include "packets/ByteTestHelpers.h"

namespace {

using orvessa::ByteReader;
using orvessa::Bytes;
using orvessa::ChunkReassembler;
using orvessa::MulticastFormat;

constexpr int messagesPerCell = 4000;

// Whether the surviving datagrams of one message leave it repairable, judged from the datagram
// headers alone: per group of eight chunks, no loss, or one lost chunk and the parity received.
bool repairable(const std::vector<Bytes>& sent, const std::vector<bool>& lost) {
  std::map<int, int> lostChunksPerGroup;
  std::map<int, bool> parityReceived;
  int chunkCount = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const ByteReader in(sent[i]);
    if (in.startsWith(MulticastFormat::chunkMagic)) {
      const int group = in.u16be(8) / int(MulticastFormat::fecGroupSize);
      chunkCount = in.u16be(10);
      lostChunksPerGroup[group] += lost[i] ? 1 : 0;
    } else {
      parityReceived[in.u16be(8) / int(MulticastFormat::fecGroupSize)] = !lost[i];
    }
  }
  for (const auto& [group, lostChunks] : lostChunksPerGroup) {
    if (lostChunks == 0) continue;
    if (lostChunks > 1 || !parityReceived[group]) return false;
  }
  return chunkCount > 0;
}

// The same judgement as a probability: each group survives with (1-p)^k + k·p·(1-p)^k (the
// second term: one chunk lost, parity received); a lone chunk without parity with 1-p.
double expectedFraction(int chunks, double p) {
  double fraction = 1;
  for (int start = 0; start < chunks; start += int(MulticastFormat::fecGroupSize)) {
    const int k = std::min(int(MulticastFormat::fecGroupSize), chunks - start);
    fraction *= k == 1 ? 1 - p : std::pow(1 - p, k) + k * p * std::pow(1 - p, k);
  }
  return fraction;
}

TEST(LossSimulationTest, DeliversExactlyWhatOneLossPerGroupParityCanRepair) {
  std::printf("%8s %7s %9s %10s %10s %10s %12s\n", "chunks", "loss", "messages", "delivered",
              "repairable", "expected", "no parity");
  std::mt19937_64 random(20240517);
  for (const int chunks : {1, 5, 30, 110}) {
    // Full chunks and a shorter last one, so rebuilt lengths matter.
    const std::size_t size = chunks == 1 ? 1000 : std::size_t(chunks) * 1360 - 301;
    for (const double p : {0.005, 0.01, 0.05}) {
      SCOPED_TRACE(std::to_string(chunks) + " chunks, loss " + std::to_string(p));
      std::bernoulli_distribution drop(p);
      ChunkReassembler reassembler;
      std::uint32_t nextID = 1;
      int delivered = 0;
      int repairableCount = 0;
      for (int m = 0; m < messagesPerCell; ++m) {
        Bytes message = orvessa::test::concat(orvessa::test::asciiBytes("FZHV"),
                                              orvessa::test::countingBytes(size - 4, m));
        std::vector<Bytes> sent;
        for (auto& datagram : MulticastFormat::cutIntoDatagrams(message, nextID))
          sent.push_back(std::move(datagram.bytes));
        std::vector<bool> lost(sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) lost[i] = drop(random);

        const bool canRepair = repairable(sent, lost);
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < sent.size(); ++i) {
          if (lost[i]) continue;
          if (auto whole = reassembler.handleDatagram(sent[i])) out.push_back(std::move(*whole));
        }
        ASSERT_EQ(out.size(), canRepair ? 1u : 0u) << "message " << m;
        if (canRepair) {
          ASSERT_EQ(out[0], message) << "message " << m;
        }
        delivered += int(out.size());
        repairableCount += canRepair ? 1 : 0;
      }
      EXPECT_EQ(delivered, repairableCount);
      std::printf("%8d %6.1f%% %9d %9.2f%% %9.2f%% %9.2f%% %11.2f%%\n", chunks, p * 100,
                  messagesPerCell, 100.0 * delivered / messagesPerCell,
                  100.0 * repairableCount / messagesPerCell, 100 * expectedFraction(chunks, p),
                  100 * std::pow(1 - p, chunks));
    }
  }
}

}  // namespace
