// The broadcast from the service to its session agent: the forwarder hands every frame and sound
// packet to the served agent's link as it came, the agent's receiver feeds its own media, and a
// keyframe the agent's decoder needs goes back to the node. The forwarder receives the multicast
// video port itself; the tests that join a real group run only inside the private network
// namespace of scripts/netns-run.sh (tests/scripts/agent_multicast_netns.sh), and skip elsewhere.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeMulticastReceiver.h"
#include "FakePeerLink.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerConnection.h"
#include "net/UnixStreamTransport.h"
#include "node/AgentMediaForwarder.h"
#include "node/AgentMediaReceiver.h"
#include "node/BroadcastMedia.h"
#include "packets/AgentControlMessage.h"
#include "packets/RawAudioPacket.h"
#include "packets/RelayFramePacket.h"
#include "runtime/ManualClock.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"
#include "support/MemoryPreferenceStore.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TempDir.h"

namespace {

using namespace orvessa;
using namespace std::chrono_literals;

// Each frame's payload is `size` copies of `fill`, so frames in one test differ by fill byte and
// length and can be compared whole after forwarding. Only a keyframe carries the two fixed byte
// strings; an inter frame gets empty views for both.
Bytes h264Frame(bool key, std::uint8_t fill, std::size_t size) {
  const Bytes sps{0x67, 0x42, 0x00, 0x1e}, pps{0x68, 0xce, 0x3c, 0x80};
  return RelayFramePacket::buildFZHVFrame(key, key ? ByteView(sps) : ByteView(),
                                          key ? ByteView(pps) : ByteView(), Bytes(size, fill));
}

// The agent's pipeline and player as the receiver sees them: what reached them, in order.
struct RecordingMedia : BroadcastMedia {
  // One ingested frame with the timestamp it came with, so the channel test can check a timestamp
  // survives the trip (1'234'567 sent, 1'234'567 recorded).
  struct Frame {
    Bytes record;
    std::uint64_t timestampUs;
  };
  // Guards every recording below. The receiver writes from the link's queue while the test thread
  // reads, so readers take it too, as the checks after waitFor do.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Frame> frames;
  std::vector<std::pair<Bytes, AudioFormatInfo>> audio;
  std::vector<AirPlayAudioPacket> airPlay;
  // The events the receiver side installed, kept so a test can raise keyframeNeeded itself,
  // standing in for the agent's pipeline.
  Events events;

  void setEvents(Events installed) override { events = std::move(installed); }
  void ingestFrame(Bytes record, std::uint64_t timestampUs) override {
    note([&] { frames.push_back({std::move(record), timestampUs}); });
  }
  void playAudio(ByteView pcm, const AudioFormatInfo& format) override {
    note([&] { audio.emplace_back(Bytes(pcm.begin(), pcm.end()), format); });
  }
  void playAirPlayAudio(const AirPlayAudioPacket& packet) override {
    note([&] { airPlay.push_back(packet); });
  }
  // The video start and stop calls and the census are not observed in these tests: they record
  // nothing, and the census is always empty.
  void startUnicastVideo() override {}
  void startMulticastVideo() override {}
  void acceptMulticastVideoFrom(MulticastAdmission) override {}
  MulticastSenderCensus takeMulticastVideoSenderCensus() override { return {}; }
  void stopVideo() override {}

  // Every recording goes through here: the change runs under the lock and the notify comes after
  // it is released, so a woken waitFor can take the lock at once.
  template <typename Change>
  void note(Change change) {
    {
      std::lock_guard guard(lock);
      change();
    }
    changed.notify_all();
  }
  // The predicate is rechecked under the lock on each notify. Returns false after five seconds,
  // which the tests turn into a failed ASSERT instead of a hang.
  template <typename Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 5s, predicate);
  }
};

// Counts the events the forwarder raises towards the node.
struct NodeEvents {
  // Atomic because in the channel tests the forwarder may raise these events on pool threads while
  // the test thread reads the counts.
  std::atomic<int> firstFrames{0};
  std::atomic<int> keyframeRequests{0};
  // The callbacks capture `this`, so this object must outlive any forwarder it is installed in.
  // Both the tests and the fixture declare it before the forwarder.
  BroadcastMedia::Events events() {
    return {.firstFrameArrived = [this] { ++firstFrames; },
            .keyframeNeeded = [this] { ++keyframeRequests; }};
  }
};

// Traced: frame 1 is dropped because no agent is served, yet it is announced as its stream's first
// frame. stopVideo ends that stream, so keyframe 4 is announced again. The agent receives 2, 4 and
// 5; frames 1 and 6 are dropped.
TEST(AgentMediaForwarderTest, FramesGoToTheServedAgentOnlyAndTheFirstOfAStreamIsAnnounced) {
  ManualClock clock;
  NodeEvents node;
  AgentMediaForwarder forwarder(clock);
  forwarder.setEvents(node.events());

  forwarder.ingestFrame(h264Frame(true, 1, 10), 0);  // no agent: dropped, yet the stream runs
  EXPECT_EQ(node.firstFrames, 1);
  auto agent = std::make_shared<test::FakePeerLink>();
  forwarder.serve(agent);
  forwarder.ingestFrame(h264Frame(false, 2, 10), 0);
  forwarder.playAudio(Bytes(8, 3), AudioFormatInfo{48000, 2, 16, false, true});
  forwarder.stopVideo();
  forwarder.ingestFrame(h264Frame(true, 4, 10), 0);
  EXPECT_EQ(node.firstFrames, 2);

  ASSERT_EQ(agent->frames.size(), 2u);
  EXPECT_FALSE(agent->frames[0].isKeyframe);
  EXPECT_TRUE(agent->frames[0].isH264);
  EXPECT_TRUE(agent->frames[1].isKeyframe);
  EXPECT_EQ(agent->audio.size(), 1u);

  forwarder.agentLost(std::make_shared<test::FakePeerLink>());  // another link: nothing changes
  forwarder.ingestFrame(h264Frame(false, 5, 10), 0);
  forwarder.agentLost(agent);
  forwarder.ingestFrame(h264Frame(false, 6, 10), 0);
  EXPECT_EQ(agent->frames.size(), 3u);
  const auto statistics = forwarder.statistics();
  // Worked from the trace: three frames forwarded (2, 4, 5), one audio packet, and two dropped
  // without an agent (1, 6).
  EXPECT_EQ(statistics.framesForwarded, 3u);
  EXPECT_EQ(statistics.audioForwarded, 1u);
  EXPECT_EQ(statistics.droppedWithoutAgent, 2u);
}

// The clock is manual and never moves on its own, so the spacing is tested exactly, without
// waiting in real time.
TEST(AgentMediaForwarderTest, AgentsKeyframeRequestsReachTheNodeSpacedAndOnlyFromTheServedAgent) {
  ManualClock clock;
  NodeEvents node;
  AgentMediaForwarder forwarder(clock);
  forwarder.setEvents(node.events());
  auto agent = std::make_shared<test::FakePeerLink>();
  auto other = std::make_shared<test::FakePeerLink>();
  forwarder.serve(agent);
  const AgentControlMessage request(AgentControlMessage::Kind::keyframeNeeded);

  // A keyframe request from a link that is not served is still consumed, so the call returns true,
  // but it raises nothing. A kind the forwarder does not own, like wipeReport below, returns
  // false.
  EXPECT_TRUE(forwarder.handleAgentMessage(other, request));
  EXPECT_EQ(node.keyframeRequests, 0);
  // Fifty requests within one spacing interval raise one request to the node; the other 49 are
  // counted as spaced.
  for (int i = 0; i < 50; ++i) forwarder.handleAgentMessage(agent, request);
  EXPECT_EQ(node.keyframeRequests, 1);
  // Advancing by exactly the spacing lets the next request through, so the spaced count stays at
  // 49.
  clock.advance(AgentMediaForwarder::keyframeRequestSpacing);
  forwarder.handleAgentMessage(agent, request);
  EXPECT_EQ(node.keyframeRequests, 2);
  EXPECT_EQ(forwarder.statistics().keyframeRequestsSpaced, 49u);
  EXPECT_FALSE(forwarder.handleAgentMessage(agent, AgentControlMessage(AgentControlMessage::Kind::wipeReport)));
}

// Serving an agent asks for a keyframe only when a stream is already running. Before any frame
// nothing is asked; after an inter frame has started a stream, the newly served agent gets a
// request at once.
TEST(AgentMediaForwarderTest, AnAgentJoiningARunningStreamHasAKeyframeAskedForAtOnce) {
  ManualClock clock;
  NodeEvents node;
  AgentMediaForwarder forwarder(clock);
  forwarder.setEvents(node.events());
  forwarder.serve(std::make_shared<test::FakePeerLink>());
  EXPECT_EQ(node.keyframeRequests, 0);  // no stream yet
  forwarder.ingestFrame(h264Frame(false, 1, 10), 0);
  forwarder.serve(std::make_shared<test::FakePeerLink>());
  EXPECT_EQ(node.keyframeRequests, 1);
}

// Only the handler of the stream that is running forwards. Frames 1 and 2 pass; 3 after stop, 4 on
// the old handler after a restart and 6 after the switch to unicast are dropped; 5 comes through
// the new handler. That makes three forwarded.
TEST(AgentMediaForwarderTest, MulticastMessagesOfTheRunningStreamOnlyGoToTheAgent) {
  ManualClock clock;
  NodeEvents node;
  auto videoPort = std::make_shared<test::FakeMulticastReceiver>();
  auto forwarder = std::make_shared<AgentMediaForwarder>(clock, videoPort);
  forwarder->setEvents(node.events());
  auto agent = std::make_shared<test::FakePeerLink>();
  forwarder->serve(agent);

  // Senders are inet_addr values in network byte order. The forwarder hands the list to its video
  // port unchanged, as `accepted` shows.
  const std::vector<std::uint32_t> teacher{::inet_addr("10.0.0.5")};
  forwarder->acceptMulticastVideoFrom(teacher);
  EXPECT_EQ(videoPort->accepted, teacher);
  // A datagram from an address outside the accepted list shows up as a refused sender in the
  // census, which the forwarder takes from its port.
  videoPort->sendFrom(::inet_addr("10.0.0.66"), 7);
  EXPECT_EQ(forwarder->takeMulticastVideoSenderCensus().refusedSenders.size(), 1u);

  forwarder->startMulticastVideo();
  forwarder->startMulticastVideo();  // told again: the same receiver goes on
  EXPECT_EQ(videoPort->starts, 1);
  ASSERT_EQ(videoPort->joinedPort, MulticastTransport::videoPort);
  // Keeping the handler from the first start lets later calls through it stand for that stream's
  // datagrams arriving after it was stopped or replaced.
  const auto first = videoPort->handler;
  first(h264Frame(true, 1, 10));
  first(h264Frame(false, 2, 10));
  EXPECT_EQ(node.firstFrames, 1);

  forwarder->stopVideo();
  EXPECT_FALSE(videoPort->joinedPort);
  first(h264Frame(false, 3, 10));  // the stopped stream's, still on its way
  forwarder->startMulticastVideo();
  first(h264Frame(false, 4, 10));  // nor once another stream runs
  // `arrive` goes through the port's current handler, the second stream's. Its keyframe is
  // forwarded and announced as that stream's first frame.
  videoPort->arrive(h264Frame(true, 5, 10));
  EXPECT_EQ(node.firstFrames, 2);

  forwarder->startUnicastVideo();  // a unicast stream leaves the group
  EXPECT_FALSE(videoPort->joinedPort);
  first(h264Frame(false, 6, 10));

  ASSERT_EQ(agent->frames.size(), 3u);
  // Each frame on the agent's link equals what packWireFrame makes of the original record, so the
  // forwarder passes multicast records through unchanged.
  EXPECT_EQ(*agent->frames[0].data, PeerConnection::packWireFrame(h264Frame(true, 1, 10)).wireData);
  EXPECT_EQ(*agent->frames[1].data, PeerConnection::packWireFrame(h264Frame(false, 2, 10)).wireData);
  EXPECT_EQ(*agent->frames[2].data, PeerConnection::packWireFrame(h264Frame(true, 5, 10)).wireData);
  // Counts only the frames that reached the agent: 1, 2 and 5.
  EXPECT_EQ(forwarder->statistics().multicastFramesForwarded, 3u);
}

// The two ends of the local channel, each a real link over a Unix stream socket.
class AgentMediaChannelTest : public ::testing::Test {
 protected:
  // The socket is bound and listening before any link exists, so the agent's dial in connect()
  // finds a listener. A backlog of one is enough for the single agent.
  AgentMediaChannelTest() {
    // The agent's end dials a path; the service's end is handed the accepted socket.
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most size minus one bytes into the zero-filled address, so sun_path keeps its
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening_, 1), 0);
  }
  // Closes both links before the listening socket, then waits, so tasks the closes queued can
  // finish before the fixture members they use are destroyed.
  ~AgentMediaChannelTest() override {
    if (agentLink) agentLink->close();
    if (serviceLink) serviceLink->close();
    ::close(listening_);
    std::this_thread::sleep_for(50ms);  // the links' last tasks run out on the pool
  }

  // `multicastVideo`: the port the forwarder receives multicast video on.
  void connect(std::shared_ptr<MulticastReceiver> multicastVideo = {}) {
    // A new forwarder per connect lets the multicast tests pass their own port. An empty pointer
    // gives a forwarder with no multicast video port, as in the channel tests.
    forwarder = std::make_shared<AgentMediaForwarder>(clock, std::move(multicastVideo));
    receiver = AgentMediaReceiver::create(agentMedia);
    auto agentIO = pool.makeStrandQueue("test.agent.io");
    agentLink = PeerConnection::make(PeerConnection::Mode::client,
                                     UnixStreamTransport::makeClient(agentIO, path), agentIO,
                                     pool.makeQueue("test.agent.main"), pool);
    PeerLink::Callbacks agentCallbacks;
    agentCallbacks.onStateChange = [this](const TransportState& state) {
      if (state.isReady()) agentReady = true;
    };
    receiver->attach(agentLink, agentCallbacks);
    agentLink->setCallbacks(agentCallbacks);
    agentLink->start();

    // The agent dials on its own queue, so the test waits up to five seconds for the pending
    // connection before accepting it. The accepted socket becomes the transport of the service's
    // end.
    pollfd ready{listening_, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    auto serviceIO = pool.makeStrandQueue("test.service.io");
    serviceLink = PeerConnection::make(PeerConnection::Mode::server,
                                       UnixStreamTransport::makeServer(serviceIO, fd), serviceIO,
                                       pool.makeQueue("test.service.main"), pool);
    PeerLink::Callbacks serviceCallbacks;
    serviceCallbacks.onStateChange = [this](const TransportState& state) {
      if (state.isReady()) serviceReady = true;
    };
    // What the service's agent session does with the agent's messages that are the broadcast's.
    std::weak_ptr<PeerConnection> weakLink = serviceLink;
    // The capture is weak so the callbacks stored in the service link hold no reference to that
    // link. Each decoded message reaches the forwarder together with the link it came on, which is
    // how the forwarder tells the served agent from others.
    serviceCallbacks.onAgentControl = [this, weakLink](Bytes body) {
      auto message = AgentControlMessage::decode(body);
      if (message) forwarder->handleAgentMessage(weakLink.lock(), *message);
    };
    serviceLink->setCallbacks(serviceCallbacks);
    serviceLink->start();
    // Polls up to 500 × 10 ms, five seconds, for both ends to be ready. Events are set and the
    // link is served only after that, so nothing is forwarded over a link that is not yet ready.
    for (int i = 0; i < 500 && !(agentReady && serviceReady); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(agentReady && serviceReady);
    forwarder->setEvents(node.events());
    forwarder->serve(serviceLink);
  }

  WorkerPool& pool = WorkerPool::shared();
  test::TempDir folder;
  std::string path = (folder / "agent.sock").string();
  ManualClock clock;
  NodeEvents node;
  std::shared_ptr<AgentMediaForwarder> forwarder;
  std::shared_ptr<RecordingMedia> agentMedia = std::make_shared<RecordingMedia>();
  std::shared_ptr<AgentMediaReceiver> receiver;
  std::shared_ptr<PeerConnection> agentLink;
  std::shared_ptr<PeerConnection> serviceLink;
  std::atomic<bool> agentReady{false};
  std::atomic<bool> serviceReady{false};

 private:
  int listening_ = -1;
};

// Frames of about 40 000, 3 000 and 2 000 payload bytes, raw PCM and an AirPlay packet cross the
// real socket. They must arrive in order and byte for byte, with timestamps and formats intact.
// All three frames belong to one stream, so it is announced once.
TEST_F(AgentMediaChannelTest, FramesAndSoundReachTheAgentsMediaIntact) {
  connect();
  const Bytes keyframe = h264Frame(true, 0xa5, 40'000);
  const Bytes inter = h264Frame(false, 0x5a, 3'000);
  const Bytes stamped = h264Frame(false, 0x33, 2'000);
  forwarder->ingestFrame(keyframe, 0);
  forwarder->ingestFrame(inter, 0);
  forwarder->ingestFrame(stamped, 1'234'567);
  const AudioFormatInfo format{44100, 2, 16, false, true};
  const Bytes pcm{1, 2, 3, 4, 5, 6, 7, 8};
  forwarder->playAudio(pcm, format);
  AirPlayAudioPacket packet;
  packet.sequenceNumber = 9;
  packet.ptsNanoseconds = 77;
  packet.sampleRate = 48000;
  packet.channels = 2;
  packet.bits = 32;
  packet.isFloat = true;
  packet.isInterleaved = true;
  packet.pcm = Bytes(64, 0x11);
  forwarder->playAirPlayAudio(packet);

  ASSERT_TRUE(agentMedia->waitFor([&] {
    return agentMedia->frames.size() == 3 && agentMedia->audio.size() == 1 &&
           agentMedia->airPlay.size() == 1;
  }));
  // The checks read under the recorder's lock because the receiver may still be writing from its
  // queue.
  std::lock_guard guard(agentMedia->lock);
  EXPECT_EQ(agentMedia->frames[0].record, keyframe);
  EXPECT_EQ(agentMedia->frames[0].timestampUs, 0u);
  EXPECT_EQ(agentMedia->frames[1].record, inter);
  EXPECT_EQ(agentMedia->frames[2].record, stamped);
  EXPECT_EQ(agentMedia->frames[2].timestampUs, 1'234'567u);
  EXPECT_EQ(agentMedia->audio[0].first, pcm);
  EXPECT_EQ(agentMedia->audio[0].second, format);
  EXPECT_EQ(agentMedia->airPlay[0], packet);
  EXPECT_EQ(node.firstFrames, 1);
}

// connect left keyframeNeeded installed, as the assert checks. Raising it reaches the node counter
// only by the socket, serviceCallbacks and handleAgentMessage. With no stream running, serve
// raised no request of its own, so a count of one comes from this call.
TEST_F(AgentMediaChannelTest, AKeyframeTheAgentsDecoderNeedsIsAskedOfTheNode) {
  connect();
  ASSERT_TRUE(agentMedia->events.keyframeNeeded);
  agentMedia->events.keyframeNeeded();  // as the agent's pipeline asks
  // Polled for up to five seconds, since the request crosses two queues and the socket.
  for (int i = 0; i < 500 && node.keyframeRequests == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(node.keyframeRequests, 1);
}

// Whether this namespace's loopback is a member of `group` (IPv4 dotted), as the kernel lists it.
bool loopbackJoined(const std::string& group) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", ::inet_addr(group.c_str()));  // as the kernel prints it
  // In this file an interface starts an unindented line and its groups follow on indented lines.
  // onLoopback tracks whether the current block is lo, so a group counts only when it is listed
  // under lo. A missing file reads as not joined.
  std::ifstream igmp("/proc/net/igmp");
  std::string line;
  bool onLoopback = false;
  while (std::getline(igmp, line)) {
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      // The tab before and the space after match the name field whole, so an interface whose name
      // only starts with lo does not count.
      onLoopback = line.find("\tlo ") != std::string::npos;
    } else if (onLoopback && line.find(hex) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A real group, sent to by a teacher and a stranger from their own loopback addresses.
class AgentMulticastTest : public AgentMediaChannelTest {
 protected:
  // The skip comes before connect, so outside the private namespace no channel is set up and no
  // sender is started. Teacher and stranger send from different loopback addresses, so the port
  // can tell them apart by source.
  void SetUp() override {
    ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
    connect(videoPort);
    teacher->startSender(MulticastTransport::videoPort, std::nullopt, "127.0.0.1");
    stranger->startSender(MulticastTransport::videoPort, std::nullopt, "127.0.0.2");
  }
  ~AgentMulticastTest() override {
    teacher->stop();
    stranger->stop();
  }

  std::shared_ptr<MulticastTransport> transport() {
    return MulticastTransport::create(preferences, WorkerPool::shared());
  }
  bool framesArrive(std::size_t count) {
    return agentMedia->waitFor([&] { return agentMedia->frames.size() >= count; });
  }

  std::shared_ptr<test::MemoryPreferenceStore> preferences =
      std::make_shared<test::MemoryPreferenceStore>();
  // The forwarder's own receiving port, passed to connect. Teacher and stranger are separate
  // transports that share the same preference store.
  std::shared_ptr<MulticastTransport> videoPort = transport();
  std::shared_ptr<MulticastTransport> teacher = transport();
  std::shared_ptr<MulticastTransport> stranger = transport();
};

TEST_F(AgentMulticastTest, TheTeachersFramesReachTheAgentWholeAndAStrangersDoNot) {
  forwarder->acceptMulticastVideoFrom(std::vector<std::uint32_t>{::inet_addr("127.0.0.1")});
  forwarder->startMulticastVideo();
  ASSERT_TRUE(videoPort->isReceiverRunning());

  // Larger than a datagram: cut, sent and put together again before it is forwarded.
  const Bytes strangersFrame = h264Frame(true, 0x66, 30'000);
  stranger->send(strangersFrame);
  // Waits until the port has seen the stranger's datagrams before the teacher sends. That way, if
  // the agent's first two frames are the teacher's, the refusal has really been exercised.
  for (int i = 0; i < 500 && videoPort->datagramsFromStrangers() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const Bytes keyframe = h264Frame(true, 0xa5, 30'000);
  const Bytes inter = h264Frame(false, 0x5a, 900);
  teacher->send(keyframe);
  teacher->send(inter);
  // framesArrive waits for at least two frames. The exact count under the lock then shows the
  // stranger's frame did not slip in.
  ASSERT_TRUE(framesArrive(2));

  {
    std::lock_guard guard(agentMedia->lock);
    ASSERT_EQ(agentMedia->frames.size(), 2u);
    EXPECT_EQ(agentMedia->frames[0].record, keyframe);
    EXPECT_EQ(agentMedia->frames[1].record, inter);
  }
  EXPECT_GT(videoPort->datagramsFromStrangers(), 0u);
  // The stranger's frame was cut into several datagrams, yet the census lists it as a single
  // refused entry. fromTakenSenders counts the teacher's accepted traffic.
  const MulticastSenderCensus census = forwarder->takeMulticastVideoSenderCensus();
  EXPECT_GT(census.fromTakenSenders, 0u);
  ASSERT_EQ(census.refusedSenders.size(), 1u);
  EXPECT_EQ(census.refusedSenders[0].address, ::inet_addr("127.0.0.2"));
  EXPECT_EQ(forwarder->statistics().multicastFramesForwarded, 2u);
  EXPECT_EQ(node.firstFrames, 1);
}

// Group membership is read from the kernel before start, after start and after stop. Frame 2 is
// sent while no stream runs, and a witness proves it was delivered. Only frames 1 and 3 reach the
// agent, and each stream announces its first frame, giving two.
TEST_F(AgentMulticastTest, StopLeavesTheGroupAndTheNextStreamTakesOnlyItsOwnFrames) {
  const std::string group = videoPort->group();
  ASSERT_FALSE(loopbackJoined(group));
  forwarder->startMulticastVideo();
  EXPECT_TRUE(loopbackJoined(group));
  const Bytes before = h264Frame(true, 1, 500);
  teacher->send(before);
  ASSERT_TRUE(framesArrive(1));

  forwarder->stopVideo();
  EXPECT_FALSE(videoPort->isReceiverRunning());
  EXPECT_FALSE(loopbackJoined(group));
  // Sent, and delivered to a witness only, before the next stream joins.
  std::mutex witnessLock;
  std::condition_variable witnessed;
  bool delivered = false;
  const auto witness = transport();
  witness->startReceiver(MulticastTransport::videoPort, [&](Bytes) {
    std::lock_guard guard(witnessLock);
    delivered = true;
    witnessed.notify_all();
  });
  teacher->send(h264Frame(true, 2, 500));
  {
    std::unique_lock guard(witnessLock);
    // The next stream starts only after the witness holds frame 2. Otherwise that frame could
    // still be in flight when the forwarder rejoins, and the test would not show that a new stream
    // takes only what arrives after it joins.
    ASSERT_TRUE(witnessed.wait_for(guard, 5s, [&] { return delivered; }));
  }
  witness->stop();

  forwarder->startMulticastVideo();
  const Bytes after = h264Frame(true, 3, 500);
  teacher->send(after);
  ASSERT_TRUE(framesArrive(2));
  std::lock_guard guard(agentMedia->lock);
  EXPECT_EQ(agentMedia->frames.size(), 2u);
  EXPECT_EQ(agentMedia->frames[0].record, before);
  EXPECT_EQ(agentMedia->frames[1].record, after);
  EXPECT_EQ(node.firstFrames, 2);
}

}  // namespace
