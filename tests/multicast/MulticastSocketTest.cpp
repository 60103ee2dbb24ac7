// Multicast sockets end to end: senders and receivers on real UDP sockets. These tests send and
// join multicast, so they run only inside the private network namespace of scripts/netns-run.sh
// (tests/scripts/multicast_netns.sh runs them there); anywhere else they skip.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "control/DiagLog.h"
#include "control/PreferenceKeys.h"
#include "multicast/MulticastAdmission.h"
#include "multicast/MulticastDatagramTag.h"
#include "multicast/MulticastFormat.h"
#include "multicast/MulticastProbeStats.h"
#include "multicast/MulticastTransport.h"
#include "packets/ByteReader.h"
#include "packets/RawAudioPacket.h"
#include "runtime/ManualScheduler.h"
#include "runtime/WorkerPool.h"
#include "support/DiagLogCapture.h"
#include "support/MemoryPreferenceStore.h"
#include "support/PrivateNetworkNamespace.h"

namespace {

using namespace std::chrono_literals;
using orvessa::ByteReader;
using orvessa::Bytes;
using orvessa::ByteView;
using orvessa::MulticastFormat;
using orvessa::MulticastTransport;
using orvessa::RawAudioPacket;

constexpr auto patience = 5s;

// Collects the messages a receiver delivers, for waiting on from the test thread.
class Inbox {
 public:
  MulticastTransport::OnData callback() {
    return [this](Bytes message) { add(std::move(message)); };
  }
  void add(Bytes message) {
    {
      std::lock_guard guard(lock_);
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
  }
  bool waitForCount(std::size_t count, std::chrono::milliseconds limit = patience) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return messages_.size() >= count; });
  }
  std::vector<Bytes> messages() {
    std::lock_guard guard(lock_);
    return messages_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Bytes> messages_;
};

// A plain socket joined to the group, to see the datagrams exactly as they travel.
class RawGroupSocket {
 public:
  explicit RawGroupSocket(std::uint16_t port, const char* group = "239.255.42.99") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    address_.sin_family = AF_INET;
    address_.sin_port = htons(port);
    address_.sin_addr.s_addr = ::inet_addr(group);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ip_mreq membership{};
    membership.imr_multiaddr = address_.sin_addr;
    EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
  }
  ~RawGroupSocket() { ::close(fd_); }

  std::optional<Bytes> next(std::chrono::milliseconds limit = patience) {
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, int(limit.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (length < 0) return std::nullopt;
    buffer.resize(std::size_t(length));
    return buffer;
  }
  void sendToGroup(ByteView datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address_),
             sizeof address_);
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

Bytes videoFrame(std::size_t size, bool key, std::uint8_t seed) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + seed);
  const Bytes header = {'F', 'Z', 'H', 'V', std::uint8_t(key ? 1 : 0), 0, 0, 0, 0};
  std::copy(header.begin(), header.end(), frame.begin());
  return frame;
}

std::size_t threadsNamed(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

std::size_t openDescriptors() {
  return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                   std::filesystem::directory_iterator{}));
}

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = patience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class MulticastSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS(); }

  std::shared_ptr<MulticastTransport> transport() {
    return MulticastTransport::create(store_, orvessa::WorkerPool::shared());
  }

  std::shared_ptr<orvessa::test::MemoryPreferenceStore> store_ =
      std::make_shared<orvessa::test::MemoryPreferenceStore>();
};

TEST_F(MulticastSocketTest, LargeMessageArrivesWholeAtTwoReceiversOnOnePort) {
  constexpr std::uint16_t port = 17101;
  Inbox first, second;
  std::mutex namesLock;
  std::set<std::string> threadNames;
  const auto a = transport();
  const auto b = transport();
  a->startReceiver(port, [&](Bytes message) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    {
      std::lock_guard guard(namesLock);
      threadNames.insert(name);
    }
    first.add(std::move(message));
  });
  b->startReceiver(port, second.callback());
  ASSERT_TRUE(a->isReceiverRunning());
  ASSERT_TRUE(b->isReceiverRunning());

  const auto sender = transport();
  sender->startSender(port);
  const Bytes frame = videoFrame(300'000, true, 3);
  sender->send(frame);

  ASSERT_TRUE(first.waitForCount(1));
  ASSERT_TRUE(second.waitForCount(1));
  EXPECT_EQ(first.messages(), std::vector<Bytes>{frame});
  EXPECT_EQ(second.messages(), std::vector<Bytes>{frame});
  std::lock_guard guard(namesLock);
  EXPECT_EQ(threadNames, std::set<std::string>{"OrvMcast.17101"});
}

TEST_F(MulticastSocketTest, ParityRepairsOneLossPerGroupAndTwoLossesDropOnlyThatMessage) {
  constexpr std::uint16_t port = 17102;
  Inbox inbox;
  const auto receiver = transport();
  receiver->startReceiver(port, inbox.callback());

  // Three 20-chunk messages (groups 0-7, 8-15, 16-19; the last chunk is short). The first loses
  // one chunk of every group, the short last one included; the second loses two chunks of its
  // first group; the third arrives intact.
  // Shared with the filter, which runs on the send queue and may outlive this scope by a task.
  struct Losses {
    const std::map<int, std::set<int>> lostChunks = {{0, {3, 9, 19}}, {1, {2, 5}}};
    std::map<std::uint32_t, int> ordinalOfID;  // send queue only
    std::atomic<int> dropped = 0;
  };
  const auto losses = std::make_shared<Losses>();
  const auto sender = transport();
  sender->setDatagramDropFilterForTesting([losses](ByteView datagram) {
    const ByteReader in(datagram);
    if (!in.startsWith(MulticastFormat::chunkMagic)) return false;
    const auto [entry, added] =
        losses->ordinalOfID.emplace(in.u32be(4), int(losses->ordinalOfID.size()));
    const auto lost = losses->lostChunks.find(entry->second);
    const bool drop = lost != losses->lostChunks.end() && lost->second.count(in.u16be(8)) > 0;
    losses->dropped += drop ? 1 : 0;
    return drop;
  });
  sender->startSender(port);
  const std::size_t size = 19 * MulticastFormat::maxChunkPayload + 700;
  const Bytes repaired = videoFrame(size, true, 1);
  const Bytes lost = videoFrame(size, false, 2);
  const Bytes intact = videoFrame(size, false, 3);
  sender->send(repaired);
  sender->send(lost);
  sender->send(intact);

  ASSERT_TRUE(inbox.waitForCount(2));
  EXPECT_EQ(losses->dropped.load(), 5);
  // The second message can never complete now: its data is gone and its ID is older than the
  // third's, which was delivered after all of its datagrams were read.
  EXPECT_EQ(inbox.messages(), (std::vector<Bytes>{repaired, intact}));
}

TEST_F(MulticastSocketTest, AudioAndProbeMessagesTravelAsSingleDatagrams) {
  constexpr std::uint16_t port = 17103;
  RawGroupSocket raw(port);
  Inbox inbox;
  const auto receiver = transport();
  receiver->startReceiver(port, inbox.callback());
  const auto sender = transport();
  sender->startSender(port);

  const Bytes audio = RawAudioPacket::pack(Bytes(1200, 0x5A), {48000, 2, 16, false, true});
  const Bytes probe = orvessa::MulticastProbeStats::makeProbePacket(7, 2);
  ASSERT_EQ(probe.size(), 1472u);
  sender->send(audio);
  sender->send(probe);

  EXPECT_EQ(raw.next(), audio);
  EXPECT_EQ(raw.next(), probe);
  ASSERT_TRUE(inbox.waitForCount(2));
  EXPECT_EQ(inbox.messages(), (std::vector<Bytes>{audio, probe}));
}

TEST_F(MulticastSocketTest, BlockedQueueRefusesNonKeyVideoFirstAndEverythingAtSixteen) {
  constexpr std::uint16_t port = 17104;
  RawGroupSocket raw(port);
  orvessa::ManualScheduler scheduler;  // the send queue runs only when the test says so
  const auto sender = MulticastTransport::create(store_, scheduler);
  sender->startSender(port);

  // Every message is one chunk datagram; byte 100 of the frame tells them apart.
  const auto frame = [](bool key, std::uint8_t tag) {
    Bytes bytes = videoFrame(120, key, 0);
    bytes[100] = tag;
    return bytes;
  };
  for (std::uint8_t tag = 0; tag < 5; ++tag) sender->send(frame(false, tag));
  EXPECT_EQ(sender->pendingSendCount(), 4);
  for (std::uint8_t tag = 10; tag < 23; ++tag) sender->send(frame(true, tag));
  EXPECT_EQ(sender->pendingSendCount(), 16);
  sender->send(Bytes(100, 'A'));  // any other message stops at 16 too
  EXPECT_EQ(sender->pendingSendCount(), 16);

  scheduler.runUntilIdle();
  EXPECT_EQ(sender->pendingSendCount(), 0);
  std::vector<int> arrived;
  while (const auto datagram = raw.next(200ms)) {
    ASSERT_TRUE(ByteReader::startsWith(*datagram, MulticastFormat::chunkMagic));
    arrived.push_back((*datagram)[MulticastFormat::chunkHeaderSize + 100]);
  }
  EXPECT_EQ(arrived, (std::vector<int>{0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));

  // A tiered non-key frame is video too; its key flag sits at byte 21.
  Bytes tiered(60, 0);
  std::copy_n("FZT2", 4, tiered.begin());
  for (int i = 0; i < 5; ++i) sender->send(tiered);
  EXPECT_EQ(sender->pendingSendCount(), 4);
  tiered[21] = 1;
  sender->send(tiered);
  EXPECT_EQ(sender->pendingSendCount(), 5);

  // A new start drops everything still queued, and the count never goes below zero.
  sender->startSender(port);
  EXPECT_EQ(sender->pendingSendCount(), 0);
  scheduler.runUntilIdle();
  EXPECT_EQ(sender->pendingSendCount(), 0);
  EXPECT_EQ(raw.next(200ms), std::nullopt);
  sender->stop();
  scheduler.runUntilIdle();
}

TEST_F(MulticastSocketTest, SecondStartEndsTheFirstThreadWhichDeliversNothingMore) {
  constexpr std::uint16_t port = 17105;
  const std::string threadName = "OrvMcast.17105";
  Inbox before, after;
  const auto receiver = transport();
  const auto sender = transport();
  receiver->startReceiver(port, before.callback());
  sender->startSender(port);
  sender->send(videoFrame(5000, true, 1));
  ASSERT_TRUE(before.waitForCount(1));

  receiver->startReceiver(port, after.callback());
  EXPECT_TRUE(eventually([&] { return threadsNamed(threadName) == 1; }));
  const Bytes second = videoFrame(5000, true, 2);
  sender->send(second);
  ASSERT_TRUE(after.waitForCount(1));
  EXPECT_EQ(after.messages(), std::vector<Bytes>{second});
  EXPECT_EQ(before.messages().size(), 1u);

  receiver->stop();
  EXPECT_TRUE(eventually([&] { return threadsNamed(threadName) == 0; }));
}

TEST_F(MulticastSocketTest, OnDataMayRestartOrStopItsOwnReceiver) {
  constexpr std::uint16_t port = 17106;
  const auto receiver = transport();
  const auto sender = transport();
  sender->startSender(port);
  MulticastTransport* self = receiver.get();

  // Restart from inside the callback: the new receiver takes the next message.
  Inbox restarted;
  std::atomic<bool> restartDone = false;
  receiver->startReceiver(port, [&](Bytes) {
    self->startReceiver(port, restarted.callback());
    restartDone = true;
  });
  sender->send(videoFrame(3000, true, 1));
  ASSERT_TRUE(eventually([&] { return restartDone.load(); }));
  const Bytes next = videoFrame(3000, true, 2);
  sender->send(next);
  ASSERT_TRUE(restarted.waitForCount(1));
  EXPECT_EQ(restarted.messages(), std::vector<Bytes>{next});

  // Stop from inside the callback returns without waiting for its own thread.
  std::atomic<long long> stopMillis = -1;
  receiver->startReceiver(port, [&](Bytes) {
    const auto start = std::chrono::steady_clock::now();
    self->stop();
    stopMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  });
  sender->send(videoFrame(3000, true, 3));
  ASSERT_TRUE(eventually([&] { return stopMillis.load() >= 0; }));
  EXPECT_LT(stopMillis.load(), MulticastTransport::stopWaitLimit.count() / 2);
  EXPECT_FALSE(receiver->isReceiverRunning());
  EXPECT_TRUE(eventually([&] { return threadsNamed("OrvMcast.17106") == 0; }));
}

TEST_F(MulticastSocketTest, EmptyDatagramDoesNotEndTheReceiver) {
  constexpr std::uint16_t port = 17107;
  RawGroupSocket raw(port);
  Inbox inbox;
  const auto receiver = transport();
  receiver->startReceiver(port, inbox.callback());
  raw.sendToGroup({});
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  raw.sendToGroup(hello);
  ASSERT_TRUE(inbox.waitForCount(1));
  EXPECT_EQ(inbox.messages(), std::vector<Bytes>{hello});
}

TEST_F(MulticastSocketTest, RepeatedAndConcurrentStopsCloseEveryDescriptorOnce) {
  constexpr std::uint16_t port = 17108;
  const std::size_t baseline = openDescriptors();
  for (int round = 0; round < 5; ++round) {
    // Each start stops both halves first, so a sender and a receiver are two transports.
    auto receiver = transport();
    auto sender = transport();
    receiver->startReceiver(port, [](Bytes) {});
    sender->startSender(port);
    sender->send(videoFrame(40'000, true, 1));
    ASSERT_TRUE(receiver->isReceiverRunning());
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) {
      stoppers.emplace_back([&, i] {
        const auto& endpoint = i % 2 == 0 ? receiver : sender;
        endpoint->stop();
        endpoint->stop();
      });
    }
    for (auto& stopper : stoppers) stopper.join();
    EXPECT_FALSE(receiver->isReceiverRunning());
    receiver.reset();
    sender.reset();
  }
  // The sender sockets close on the send queue, behind any queued sends.
  EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline; }))
      << openDescriptors() << " open, " << baseline << " before";
  EXPECT_EQ(threadsNamed("OrvMcast.17108"), 0u);
}

// Inside the namespace every 127.x.y.z address is this host's loopback, so a sender bound to
// 127.0.0.2 stands for a second machine on the group.
TEST_F(MulticastSocketTest, OnlyAcceptedSendersAreTakenAndStrangersAreCountedBeforeReassembly) {
  constexpr std::uint16_t port = 17110;
  orvessa::test::DiagLogCapture log;
  Inbox inbox;
  const auto receiver = transport();
  receiver->acceptSources(std::vector<std::uint32_t>{::inet_addr("127.0.0.1")});
  receiver->startReceiver(port, inbox.callback());
  const auto teacher = transport();
  teacher->startSender(port, std::nullopt, "127.0.0.1");
  const auto stranger = transport();
  stranger->startSender(port, std::nullopt, "127.0.0.2");

  // A cut frame and an audio-sized message that travels whole.
  const Bytes strangersFrame = videoFrame(20 * MulticastFormat::maxChunkPayload, true, 9);
  const Bytes strangersSound(600, 0x55);
  std::uint32_t id = 0;
  const std::size_t strangersDatagrams =
      MulticastFormat::cutIntoDatagrams(strangersFrame, id).size() + 1;
  stranger->send(strangersFrame);
  stranger->send(strangersSound);
  ASSERT_TRUE(eventually([&] { return receiver->datagramsFromStrangers() == strangersDatagrams; }));

  const Bytes teachersFrame = videoFrame(20 * MulticastFormat::maxChunkPayload, true, 4);
  teacher->send(teachersFrame);
  ASSERT_TRUE(inbox.waitForCount(1));
  EXPECT_EQ(inbox.messages(), std::vector<Bytes>{teachersFrame});
  EXPECT_EQ(receiver->datagramsFromStrangers(), strangersDatagrams);
  EXPECT_TRUE(log.contains("組播已丟棄非教師來源的封包（127.0.0.2 → 埠 17110，累計 1 個）"));

  // Who sent, as the student's lone-sender rule reads it: every datagram of the teacher's frame,
  // and of the stranger's its chunks and parity but not its 600 bytes of noise. Taken afresh.
  std::uint32_t teachersID = 0;
  const std::uint64_t teachersDatagrams =
      MulticastFormat::cutIntoDatagrams(teachersFrame, teachersID).size();
  orvessa::MulticastSenderCensus census;
  ASSERT_TRUE(eventually([&] {
    census.add(receiver->takeSenderCensus());
    return census.fromTakenSenders == teachersDatagrams;
  }));
  EXPECT_EQ(census.refusedSenders, (std::vector<orvessa::MulticastSenderCensus::Sender>{
                                       {::inet_addr("127.0.0.2"), strangersDatagrams - 1}}));
  EXPECT_FALSE(census.moreSenders);
  EXPECT_EQ(receiver->takeSenderCensus(), orvessa::MulticastSenderCensus{});

  // Every sender again, on the running receiver.
  receiver->acceptSources(std::nullopt);
  stranger->send(strangersSound);
  ASSERT_TRUE(inbox.waitForCount(2));
  EXPECT_EQ(inbox.messages().back(), strangersSound);
  EXPECT_EQ(receiver->datagramsFromStrangers(), strangersDatagrams);
}

// A signed stream is told by its tag alone: every sender below, the stranger included, sends
// from 127.0.0.1, the teacher's own address, as a stranger forging it with a raw socket would.
TEST_F(MulticastSocketTest, ASignedStreamTakesOnlyFreshTaggedDatagramsWhateverTheirSource) {
  constexpr std::uint16_t port = 17111;
  orvessa::test::DiagLogCapture log;
  orvessa::ManualScheduler scheduler;  // the receiver's clock: report lines a minute apart
  Inbox inbox;
  orvessa::MulticastStreamKey stream;
  stream.classroomKey.fill(0x42);
  stream.nonce = 0x0badc0ffee0ddf00ULL;
  orvessa::MulticastStreamKey otherClassroom = stream;
  otherClassroom.classroomKey[0] ^= 1;

  const auto receiver = MulticastTransport::create(store_, scheduler);
  receiver->acceptSources(orvessa::MulticastAdmission::signedStream(stream));
  receiver->startReceiver(port, inbox.callback());
  RawGroupSocket wire(port);
  const auto teacher = transport();
  teacher->startSender(port, std::nullopt, "127.0.0.1");
  teacher->signDatagrams(stream);
  const auto stranger = transport();
  stranger->startSender(port, std::nullopt, "127.0.0.1");
  const auto forger = transport();
  forger->startSender(port, std::nullopt, "127.0.0.1");
  forger->signDatagrams(otherClassroom);

  const Bytes strangersFrame = videoFrame(20 * MulticastFormat::maxChunkPayload, true, 9);
  const Bytes strangersSound(600, 0x55);
  std::uint32_t id = 0;
  const std::size_t bareDatagrams = MulticastFormat::cutIntoDatagrams(strangersFrame, id).size() + 1;
  stranger->send(strangersFrame);
  stranger->send(strangersSound);
  ASSERT_TRUE(eventually([&] { return receiver->datagramsWithoutValidTag() == bareDatagrams; }));
  forger->send(strangersSound);
  ASSERT_TRUE(eventually([&] { return receiver->datagramsWithoutValidTag() == bareDatagrams + 1; }));
  EXPECT_EQ(receiver->datagramsFromStrangers(), bareDatagrams + 1);
  // One line for the first, at once; the rest wait for the next report.
  EXPECT_EQ(log.count("組播已丟棄未通過串流簽章驗證的封包（埠 17111，最近來源 127.0.0.1：無簽章 1 "
                      "個、簽章不符 0 個、重播 0 個；累計 1 個）"), 1u);
  EXPECT_FALSE(log.mentions("累計 2 個"));

  // The teacher's frame, a message of the largest size that travels whole unsigned (cut when
  // signed, so that the trailer still fits a datagram) and its sound.
  const Bytes teachersFrame = videoFrame(20 * MulticastFormat::maxChunkPayload, true, 4);
  const Bytes fullSize(MulticastFormat::directSendLimit, 0x33);
  const Bytes teachersSound(600, 0x77);
  teacher->send(teachersFrame);
  teacher->send(fullSize);
  teacher->send(teachersSound);
  ASSERT_TRUE(inbox.waitForCount(3));
  EXPECT_EQ(inbox.messages(), (std::vector<Bytes>{teachersFrame, fullSize, teachersSound}));

  // Every datagram the teacher sent carried a trailer and fits a 1500-byte link.
  std::optional<Bytes> lastTeacherDatagram;
  std::size_t largest = 0;
  while (auto datagram = wire.next(200ms)) {
    largest = std::max(largest, datagram->size());
    if (orvessa::MulticastDatagramTag::split(*datagram)) lastTeacherDatagram = std::move(datagram);
  }
  EXPECT_LE(largest, MulticastFormat::directSendLimit);
  ASSERT_TRUE(lastTeacherDatagram);
  EXPECT_EQ(Bytes(lastTeacherDatagram->begin(), lastTeacherDatagram->end() - 28), teachersSound);

  // Recorded and played again: refused, and told in the next report a minute later.
  wire.sendToGroup(*lastTeacherDatagram);
  ASSERT_TRUE(eventually([&] { return receiver->datagramsWithoutValidTag() == bareDatagrams + 2; }));
  scheduler.manualClock().advance(MulticastTransport::untaggedReportInterval);
  stranger->send(strangersSound);
  ASSERT_TRUE(eventually([&] { return log.mentions("累計 " + std::to_string(bareDatagrams + 3)); }));
  EXPECT_TRUE(log.mentions("無簽章 " + std::to_string(bareDatagrams) + " 個、簽章不符 1 個、重播 1 個；累計 " +
                           std::to_string(bareDatagrams + 3) + " 個）"));
  EXPECT_EQ(inbox.messages().size(), 3u);
}

TEST_F(MulticastSocketTest, FailedStartsLeaveTheReceiverStoppedWithTheirLogLines) {
  constexpr std::uint16_t port = 17109;
  orvessa::test::DiagLogCapture log;
  // The log keeps its file open once written to; open it before counting descriptors.
  orvessa::DiagLog::log("multicast start failures");
  orvessa::DiagLog::flush();
  const std::size_t baseline = openDescriptors();

  // A group that is not a multicast address cannot be joined.
  store_->writeText(orvessa::PreferenceKeys::multicastGroup, "10.1.2.3");
  const auto receiver = transport();
  receiver->startReceiver(port, [](Bytes) {});
  EXPECT_FALSE(receiver->isReceiverRunning());
  EXPECT_TRUE(log.mentions("組播加入群組失敗 (10.1.2.3:17109): errno="));
  EXPECT_EQ(log.count("組播接收啟動失敗（埠 17109）"), 1u);

  // A port held by a socket that does not share it cannot be bound: no join is tried.
  store_->remove(orvessa::PreferenceKeys::multicastGroup);
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port + 1);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  receiver->startReceiver(port + 1, [](Bytes) {});
  EXPECT_FALSE(receiver->isReceiverRunning());
  EXPECT_EQ(log.count("組播接收啟動失敗（埠 17110）"), 1u);
  EXPECT_FALSE(log.mentions("17110): errno="));
  ::close(holder);

  EXPECT_EQ(threadsNamed("OrvMcast.17109") + threadsNamed("OrvMcast.17110"), 0u);
  EXPECT_EQ(openDescriptors(), baseline);
  receiver->stop();  // stopping a receiver that never started is harmless
}

}  // namespace
