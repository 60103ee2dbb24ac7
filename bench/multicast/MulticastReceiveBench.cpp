// Receive throughput of the multicast receiver: whole 100-chunk messages (100 chunk datagrams and
// 13 parity datagrams each) delivered per second by MulticastTransport's receive thread, against
// a bare blocking recv loop over the same datagrams in the same run; and the same receiver taking
// a signed stream, whose datagrams each carry the tag trailer it checks (HMAC-SHA256) and strips
// before reassembly; and the same receiver taking a plain stream only from the teacher's address,
// as a student does (the sender checked against the list, and counted for the lone-sender rule).
//
// Each batch of datagrams is queued in the socket's receive buffer while the reading thread
// waits at a gate (a small datagram sent first), then the thread is let go and timed until it has
// handled the whole batch, so both sides are measured draining a full buffer and the sender's
// cost counts for neither. Targets: the receiver's datagram rate (delivered messages per second
// times datagrams per message) is at least 0.7 of the bare loop's, and the signed receiver's at
// least 0.8 of the unsigned receiver's, and the teacher-address receiver's at least 0.9 of the one
// taking every sender.
//
// It sends and joins multicast, so it runs only inside the private network namespace: started
// anywhere else it runs itself again through scripts/netns-run.sh (root is needed for that).
//   build/bench/bench_MulticastReceiveBench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "multicast/MulticastAdmission.h"
#include "multicast/MulticastFormat.h"
#include "multicast/MulticastTransport.h"
#include "multicast/SignedDatagramWriter.h"
#include "runtime/WorkerPool.h"
#include "support/PrivateNetworkNamespace.h"

namespace {

using orvessa::Bytes;
using orvessa::MulticastFormat;
using orvessa::MulticastTransport;
using Clock = std::chrono::steady_clock;

constexpr const char* group = "239.255.42.99";
constexpr std::uint16_t barePort = 17301;
constexpr std::uint16_t transportPort = 17302;
constexpr std::uint16_t signedPort = 17303;
constexpr std::uint16_t teacherOnlyPort = 17304;
// Where the bench's datagrams come from inside the namespace (its multicast route's source).
constexpr const char* teacherAddress = "127.0.0.1";
constexpr std::size_t chunksPerMessage = 100;
constexpr std::size_t messageSize = chunksPerMessage * MulticastFormat::maxChunkPayload;
constexpr std::size_t messagesPerBatch = 8;  // about 2 MB queued, well inside the 4 MiB buffer
constexpr int batchesPerRun = 40;
constexpr int repetitions = 7;
const Bytes gateDatagram = {'G', 'A', 'T', 'E'};

sockaddr_in groupAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = ::inet_addr(group);
  return address;
}

// The gate protocol shared by both readers: the reader announces it is waiting, the main thread
// queues a batch and opens the gate, the reader reports when the batch is done.
struct Gate {
  std::atomic<int> waiting{0};
  std::atomic<int> open{0};
  std::atomic<int> batchDone{0};
  Clock::time_point doneAt;

  void waitAtGate() {
    waiting.store(1);
    waiting.notify_all();
    open.wait(0);
    open.store(0);
  }
  void finishBatch() {
    doneAt = Clock::now();
    batchDone.store(1);
    batchDone.notify_all();
  }
};

struct Sender {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ~Sender() { ::close(fd); }
  void send(const Bytes& datagram, std::uint16_t port) const {
    const sockaddr_in to = groupAddress(port);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
};

std::vector<Bytes> batchDatagrams(std::uint32_t& nextID, std::uint8_t seed) {
  std::vector<Bytes> datagrams;
  for (std::size_t m = 0; m < messagesPerBatch; ++m) {
    Bytes message(messageSize);
    for (std::size_t i = 0; i < messageSize; ++i) message[i] = std::uint8_t(i * 13 + m + seed);
    std::memcpy(message.data(), "FZHV", 4);
    for (auto& datagram : MulticastFormat::cutIntoDatagrams(message, nextID)) {
      datagrams.push_back(std::move(datagram.bytes));
    }
  }
  return datagrams;
}

// Sends one batch behind the gate and returns the reader's seconds to drain it, or a negative
// value when the reader did not finish (datagrams were lost).
double runBatch(Gate& gate, const Sender& sender, std::uint16_t port,
                const std::vector<Bytes>& datagrams, const Bytes& opening = gateDatagram) {
  gate.batchDone.store(0);
  sender.send(opening, port);
  gate.waiting.wait(0);
  gate.waiting.store(0);
  for (const Bytes& datagram : datagrams) sender.send(datagram, port);
  const auto start = Clock::now();
  gate.open.store(1);
  gate.open.notify_all();
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (gate.batchDone.load() == 0) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::yield();
  }
  return std::chrono::duration<double>(gate.doneAt - start).count();
}

// The baseline: a socket set up like the receiver's, read by a plain blocking recv loop that only
// counts datagrams.
class BareReader {
 public:
  BareReader() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    MulticastTransport::configureSocketBuffer(fd_, SO_RCVBUF,
                                              MulticastTransport::receiveBufferSizes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(barePort);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ::inet_addr(group);
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    thread_ = std::thread([this] { read(); });
  }
  ~BareReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  Gate gate;
  std::atomic<std::size_t> expected{0};

 private:
  void read() {
    Bytes buffer(MulticastTransport::receiveBufferSize);
    std::size_t counted = 0;
    for (;;) {
      const ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (length <= 0) return;
      if (std::size_t(length) == gateDatagram.size()) {
        gate.waitAtGate();
        counted = 0;
        continue;
      }
      if (++counted == expected.load()) gate.finishBatch();
    }
  }

  int fd_ = -1;
  std::thread thread_;
};

// The subject: a MulticastTransport receiver, of every sender, of the teacher's address or of one
// signed stream; its callback counts whole messages.
class TransportReader {
 public:
  TransportReader(std::uint16_t port, orvessa::MulticastAdmission admission)
      : receiver_(MulticastTransport::create(nullptr, orvessa::WorkerPool::shared())) {
    receiver_->acceptSources(std::move(admission));
    // The gate datagram is small: signed, it travels whole too.
    receiver_->startReceiver(port, [this](Bytes message) {
      if (message.size() == gateDatagram.size()) {
        gate.waitAtGate();
        delivered_.store(0);
        return;
      }
      if (message.size() == messageSize && delivered_.fetch_add(1) + 1 == messagesPerBatch) {
        gate.finishBatch();
      }
    });
  }
  ~TransportReader() { receiver_->stop(); }
  bool running() const { return receiver_->isReceiverRunning(); }
  std::uint64_t refused() const { return receiver_->datagramsFromStrangers(); }

  Gate gate;

 private:
  std::atomic<std::size_t> delivered_{0};
  std::shared_ptr<MulticastTransport> receiver_;
};

struct Totals {
  double bareSeconds = 0;
  double transportSeconds = 0;
  double signedSeconds = 0;
  double teacherOnlySeconds = 0;
  std::size_t datagrams = 0;
  std::size_t messages = 0;
};

// The signing teacher's copy of a batch: every datagram with its trailer, numbered on.
std::vector<Bytes> signedCopy(const std::vector<Bytes>& datagrams,
                              orvessa::SignedDatagramWriter& writer) {
  std::vector<Bytes> copy = datagrams;
  for (Bytes& datagram : copy) writer.sign(datagram);
  return copy;
}

// One repetition: every batch goes first to the bare loop, then the same datagrams to the
// transport, then their signed copies to the signed transport, so all meet the same load on the
// machine.
bool runRepetition(BareReader& bare, TransportReader& transport, TransportReader& signedReader,
                   TransportReader& teacherOnly, orvessa::SignedDatagramWriter& writer,
                   std::uint32_t& nextID, Totals& totals) {
  Sender sender;
  for (int b = 0; b < batchesPerRun; ++b) {
    const auto datagrams = batchDatagrams(nextID, std::uint8_t(b));
    // Numbered in sending order: the gate first, then the batch.
    Bytes signedGate = gateDatagram;
    writer.sign(signedGate);
    const auto signedDatagrams = signedCopy(datagrams, writer);
    bare.expected.store(datagrams.size());
    const double bareSeconds = runBatch(bare.gate, sender, barePort, datagrams);
    const double transportSeconds = runBatch(transport.gate, sender, transportPort, datagrams);
    const double signedSeconds =
        runBatch(signedReader.gate, sender, signedPort, signedDatagrams, signedGate);
    const double teacherOnlySeconds =
        runBatch(teacherOnly.gate, sender, teacherOnlyPort, datagrams);
    if (bareSeconds < 0 || transportSeconds < 0 || signedSeconds < 0 || teacherOnlySeconds < 0) {
      return false;
    }
    totals.teacherOnlySeconds += teacherOnlySeconds;
    totals.bareSeconds += bareSeconds;
    totals.transportSeconds += transportSeconds;
    totals.signedSeconds += signedSeconds;
    totals.datagrams += datagrams.size();
    totals.messages += messagesPerBatch;
  }
  return true;
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int, char** argv) {
  if (const auto refusal = orvessa::test::whyNotInsidePrivateNetworkNamespace()) {
    // Once only: a run the runner started that still fails the check must stop, not go round.
    constexpr const char* reentered = "ORVESSA_BENCH_REENTERED";
    if (std::getenv(reentered) != nullptr) {
      std::fprintf(stderr, "refusing to run: %s\n", refusal->c_str());
      return 2;
    }
    std::fprintf(stderr, "not inside the private network namespace (%s): running again there\n",
                 refusal->c_str());
    ::setenv(reentered, "1", 1);
    orvessa::test::reexecInsidePrivateNetworkNamespace(argv, ORVESSA_SOURCE_DIR);
    std::fprintf(stderr, "could not enter the private network namespace (scripts/netns-run.sh)\n");
    return 2;
  }

  orvessa::MulticastStreamKey stream;
  stream.classroomKey.fill(0x42);
  stream.nonce = 0x0123456789abcdefULL;
  orvessa::SignedDatagramWriter writer(stream, signedPort);
  BareReader bare;
  TransportReader transport(transportPort, std::nullopt);
  TransportReader signedReader(signedPort, orvessa::MulticastAdmission::signedStream(stream));
  TransportReader teacherOnly(teacherOnlyPort,
                              std::vector<std::uint32_t>{::inet_addr(teacherAddress)});
  if (!transport.running() || !signedReader.running() || !teacherOnly.running()) {
    std::printf("the receiver did not start\nTARGET MISSED\n");
    return 1;
  }
  std::vector<double> bareRates, transportMessageRates, transportDatagramRates, ratios;
  std::vector<double> signedDatagramRates, signedRatios, signedToBareRatios;
  std::vector<double> teacherOnlyRates, teacherOnlyRatios;
  std::uint32_t nextID = 1;
  std::size_t datagramsPerMessage = 0;
  for (int r = 0; r < repetitions; ++r) {
    Totals totals;
    if (!runRepetition(bare, transport, signedReader, teacherOnly, writer, nextID, totals)) {
      std::printf("datagrams were lost: no measurement (signed datagrams refused: %llu)\n"
                  "TARGET MISSED\n",
                  static_cast<unsigned long long>(signedReader.refused()));
      return 1;
    }
    datagramsPerMessage = totals.datagrams / totals.messages;
    const double bareRate = double(totals.datagrams) / totals.bareSeconds;
    const double transportRate = double(totals.datagrams) / totals.transportSeconds;
    bareRates.push_back(bareRate);
    transportMessageRates.push_back(double(totals.messages) / totals.transportSeconds);
    transportDatagramRates.push_back(transportRate);
    ratios.push_back(transportRate / bareRate);
    const double signedRate = double(totals.datagrams) / totals.signedSeconds;
    signedDatagramRates.push_back(signedRate);
    signedRatios.push_back(signedRate / transportRate);
    signedToBareRatios.push_back(signedRate / bareRate);
    const double teacherOnlyRate = double(totals.datagrams) / totals.teacherOnlySeconds;
    teacherOnlyRates.push_back(teacherOnlyRate);
    teacherOnlyRatios.push_back(teacherOnlyRate / transportRate);
  }
  const double ratio = medianOf(ratios);
  std::printf("%zu-chunk messages, %zu datagrams each, %zu messages per batch, %d batches x %d\n",
              chunksPerMessage, datagramsPerMessage, messagesPerBatch, batchesPerRun, repetitions);
  std::printf("  bare recv loop:       %.0f datagrams/s\n", medianOf(bareRates));
  std::printf("  MulticastTransport:   %.0f messages/s delivered = %.0f datagrams/s\n",
              medianOf(transportMessageRates), medianOf(transportDatagramRates));
  std::printf("  ratio (transport / bare, median of repetitions): %.3f (target >= 0.7)\n", ratio);
  const double signedRatio = medianOf(signedRatios);
  const double signedRate = medianOf(signedDatagramRates);
  std::printf("  signed stream (tag checked and stripped): %.0f datagrams/s = %.0f ns a datagram "
              "(unsigned: %.0f ns)\n",
              signedRate, 1e9 / signedRate, 1e9 / medianOf(transportDatagramRates));
  std::printf("  ratio (signed / unsigned transport, median): %.3f (target >= 0.8); "
              "signed / bare: %.3f\n",
              signedRatio, medianOf(signedToBareRatios));
  const double teacherOnlyRatio = medianOf(teacherOnlyRatios);
  std::printf("  plain stream from the teacher's address only (checked and counted): %.0f "
              "datagrams/s; ratio to every sender (median): %.3f (target >= 0.9)\n",
              medianOf(teacherOnlyRates), teacherOnlyRatio);
  const bool met = ratio >= 0.7 && signedRatio >= 0.8 && teacherOnlyRatio >= 0.9;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
