// Reassembly throughput: datagrams per second through ChunkReassembler for 100-chunk messages of
// 1360-byte chunks, with every datagram received and with one chunk per parity group lost (and
// rebuilt), against copying the same payload bytes once with memcpy in the same run.
// Target: reassembly reaches at least a third of the memcpy datagram rate in both cases.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "multicast/ChunkReassembler.h"
#include "multicast/MulticastFormat.h"
#include "packets/ByteReader.h"

namespace {

using orvessa::ByteReader;
using orvessa::Bytes;
using orvessa::ChunkReassembler;
using orvessa::MulticastFormat;
using Clock = std::chrono::steady_clock;

constexpr std::size_t chunksPerMessage = 100;
constexpr std::size_t messageSize = chunksPerMessage * MulticastFormat::maxChunkPayload;
constexpr std::size_t messagesPerRound = 64;
constexpr int rounds = 40;
constexpr int repetitions = 7;

// The datagrams of one round, in sending order; with `lossy`, one chunk of every parity group is
// missing (a different position in each group and message).
std::vector<Bytes> roundDatagrams(bool lossy) {
  std::vector<Bytes> out;
  std::uint32_t nextID = 1;
  for (std::size_t m = 0; m < messagesPerRound; ++m) {
    Bytes message(messageSize);
    for (std::size_t i = 0; i < messageSize; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + m);
    std::memcpy(message.data(), "FZHV", 4);
    for (auto& datagram : MulticastFormat::cutIntoDatagrams(message, nextID)) {
      const ByteReader in(datagram.bytes);
      if (lossy && in.startsWith(MulticastFormat::chunkMagic)) {
        const std::size_t index = in.u16be(8);
        const std::size_t group = index / MulticastFormat::fecGroupSize;
        const std::size_t groupLength = std::min(MulticastFormat::fecGroupSize,
                                                 chunksPerMessage - group * MulticastFormat::fecGroupSize);
        if (index % MulticastFormat::fecGroupSize == (m + group) % groupLength) continue;
      }
      out.push_back(std::move(datagram.bytes));
    }
  }
  return out;
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds for `rounds` passes of the reassembler over the datagrams; checks every message arrives.
double timeReassembly(const std::vector<Bytes>& datagrams, bool& complete) {
  std::size_t delivered = 0;
  std::size_t checksum = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    ChunkReassembler reassembler;  // a fresh one per round, so message IDs can repeat
    for (const Bytes& datagram : datagrams) {
      if (auto message = reassembler.handleDatagram(datagram)) {
        ++delivered;
        checksum += message->size() + (*message)[message->size() / 2];
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  complete = delivered == std::size_t(rounds) * messagesPerRound && checksum != 0;
  return seconds;
}

// Seconds for `rounds` passes that copy each datagram's payload once to its place in a message
// buffer, allocated and touched beforehand and reused for every message (as the allocator reuses
// the freed buffer of a delivered message), so both sides write to memory that is in cache.
double timeMemcpy(const std::vector<Bytes>& datagrams, Bytes& target, Bytes& parityScratch) {
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const Bytes& datagram : datagrams) {
      const std::uint8_t* p = datagram.data();
      if (p[2] == 'M') {  // "FZMC"
        const std::size_t offset = ByteReader::loadU16BE(p + 8) * MulticastFormat::maxChunkPayload;
        std::memcpy(target.data() + offset, p + 12, datagram.size() - 12);
      } else {
        std::memcpy(parityScratch.data(), p + 16, datagram.size() - 16);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (target[target.size() / 3] == 42 && parityScratch[7] == 42) std::printf(" ");
  return seconds;
}

bool measure(const char* name, bool lossy) {
  const std::vector<Bytes> datagrams = roundDatagrams(lossy);
  Bytes target(messageSize, 1);
  Bytes parityScratch(MulticastFormat::maxChunkPayload, 0);
  const double datagramCount = double(datagrams.size()) * rounds;

  std::vector<double> reassemblyRates;
  std::vector<double> memcpyRates;
  bool allComplete = true;
  for (int i = 0; i < repetitions; ++i) {
    memcpyRates.push_back(datagramCount / timeMemcpy(datagrams, target, parityScratch));
    bool complete = false;
    reassemblyRates.push_back(datagramCount / timeReassembly(datagrams, complete));
    allComplete = allComplete && complete;
  }
  const double reassembly = medianOf(reassemblyRates);
  const double baseline = medianOf(memcpyRates);
  const double ratio = reassembly / baseline;
  std::printf("%s: %zu datagrams per round of %zu messages\n", name, datagrams.size(),
              messagesPerRound);
  std::printf("  memcpy of the payloads: %.2f M datagrams/s (%.2f GB/s)\n", baseline / 1e6,
              baseline * MulticastFormat::maxChunkPayload / 1e9);
  std::printf("  reassembly:             %.2f M datagrams/s (%.2f GB/s)\n", reassembly / 1e6,
              reassembly * MulticastFormat::maxChunkPayload / 1e9);
  std::printf("  ratio (reassembly / memcpy): %.3f (target >= 0.333)%s\n", ratio,
              allComplete ? "" : "  -- MESSAGES MISSING");
  return ratio >= 1.0 / 3 && allComplete;
}

}  // namespace

int main() {
  const bool lossless = measure("every datagram received", false);
  const bool lossy = measure("one chunk lost per parity group", true);
  const bool met = lossless && lossy;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
