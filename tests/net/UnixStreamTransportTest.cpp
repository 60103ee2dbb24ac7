// The local channel from the service to its session agent: link messages over a Unix stream
// socket in a temporary folder, the greetings and the refusal, and the link's drop rules when
// the agent falls behind.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/CommandMessage.h"
#include "net/PeerConnection.h"
#include "net/UnixStreamTransport.h"
#include "packets/AgentChannelFrame.h"
#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"
#include "support/TempDir.h"

namespace {

using namespace orvessa;
using namespace std::chrono_literals;
using Frame = AgentChannelFrame;

// What one end of the channel saw, for the test thread to wait on. The link's callbacks hold it,
// so a callback that runs as the link closes after the test never writes into a freed record.
struct Seen : std::enable_shared_from_this<Seen> {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Bytes> frames;
  std::vector<Bytes> audio;
  std::vector<std::string> commands;
  std::vector<Bytes> agentControl;
  std::vector<TransportState> states;
  bool lost = false;

  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return predicate(*this); });
  }
  PeerLink::Callbacks callbacks() {
    PeerLink::Callbacks made;
    auto self = shared_from_this();
    made.onStateChange = [self](const TransportState& state) {
      self->note([&] { self->states.push_back(state); });
    };
    made.onFrame = [self](Bytes frame) { self->note([&] { self->frames.push_back(std::move(frame)); }); };
    made.onAgentControl = [self](Bytes body) {
      self->note([&] { self->agentControl.push_back(std::move(body)); });
    };
    made.onAudio = [self](Bytes pcm, AudioFormatInfo) {
      self->note([&] { self->audio.push_back(std::move(pcm)); });
    };
    made.onCommand = [self](const CommandMessage& message) {
      self->note([&] { self->commands.push_back(message.payload().value_or("")); });
    };
    made.onConnectionLost = [self] { self->note([&] { self->lost = true; }); };
    return made;
  }
  template <typename Change>
  void note(Change change) {
    {
      std::lock_guard guard(lock);
      change();
    }
    changed.notify_all();
  }
  std::string failure() {
    std::lock_guard guard(lock);
    for (const auto& state : states) {
      if (state.kind == TransportState::Kind::failed) return state.error;
    }
    return {};
  }
};

class UnixStreamTransportTest : public ::testing::Test {
 protected:
  UnixStreamTransportTest() {
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening_, 4), 0);
  }
  ~UnixStreamTransportTest() override {
    for (auto& link : links_) link->close();
    links_.clear();
    ::close(listening_);
    std::this_thread::sleep_for(50ms);  // the links' last tasks run out on the pool
  }

  int acceptOne() {
    pollfd ready{listening_, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return -1;
    return ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  std::shared_ptr<PeerConnection> link(PeerConnection::Mode mode,
                                       std::shared_ptr<WebSocketTransport> transport,
                                       std::shared_ptr<StrandQueue> io, Seen& seen) {
    auto made = PeerConnection::make(mode, std::move(transport), io, pool.makeQueue("test.main"), pool);
    made->setCallbacks(seen.callbacks());
    made->start();
    links_.push_back(made);
    return made;
  }
  std::shared_ptr<PeerConnection> agent(Seen& seen) {
    auto io = pool.makeStrandQueue("test.agent.io");
    return link(PeerConnection::Mode::client, UnixStreamTransport::makeClient(io, path), io, seen);
  }
  std::shared_ptr<PeerConnection> service(int fd, Seen& seen) {
    auto io = pool.makeStrandQueue("test.service.io");
    return link(PeerConnection::Mode::server, UnixStreamTransport::makeServer(io, fd), io, seen);
  }

  // What each end saw.
  Seen& seen() { return *seen_.emplace_back(std::make_shared<Seen>()); }

  WorkerPool& pool = WorkerPool::shared();
  test::TempDir folder;
  std::string path = (folder / "agent.sock").string();

 private:
  int listening_ = -1;
  std::vector<std::shared_ptr<Seen>> seen_;
  std::vector<std::shared_ptr<PeerConnection>> links_;
};

// A numbered video message as the service forwards it: "FZFR" and a body of `size` bytes.
SharedBytes videoMessage(std::uint32_t number, std::size_t size) {
  ByteWriter writer(size + 8);
  writer.magic(PacketMagic::linkFrame).u32be(number);
  Bytes bytes = writer.take();
  bytes.resize(size + 8, 0x5A);
  return makeSharedBytes(std::move(bytes));
}

TEST_F(UnixStreamTransportTest, FramesSoundAndCommandsCrossIntactAndInOrder) {
  Seen& agentSaw = seen();
  Seen& serviceSaw = seen();
  auto agentLink = agent(agentSaw);
  auto serviceLink = service(acceptOne(), serviceSaw);
  // Both ends ready: a link drops the video and sound it is handed before then.
  auto ready = [](Seen& s) { return !s.states.empty() && s.states.back().isReady(); };
  ASSERT_TRUE(agentSaw.waitFor(ready));
  ASSERT_TRUE(serviceSaw.waitFor(ready));

  serviceLink->send(CommandMessage(CommandType::ping, "service", "Service", "first"));
  for (std::uint32_t n = 0; n < 2; ++n) serviceLink->sendPrepackedFrame(videoMessage(n, 1000), n == 0, true);
  const std::vector<std::uint8_t> pcm(1024, 7);
  serviceLink->sendAudio(pcm, AudioFormatInfo{48000, 2, 32, true, true});
  ASSERT_TRUE(agentSaw.waitFor(
      [](Seen& s) { return s.frames.size() == 2 && s.audio.size() == 1 && s.commands.size() == 1; }));
  EXPECT_EQ(agentSaw.commands[0], "first");
  for (std::uint32_t n = 0; n < 2; ++n) {
    ASSERT_EQ(agentSaw.frames[n].size(), 1004u);  // the link hands on what follows "FZFR"
    EXPECT_EQ(ByteReader(agentSaw.frames[n]).u32be(0), n);
  }
  EXPECT_EQ(agentSaw.audio[0], pcm);

  // The agent answers on the same channel, its own messages in order with the commands.
  const Bytes request{'{', '}'};
  agentLink->sendAgentControl(request);
  agentLink->send(CommandMessage(CommandType::ping, "agent", "Agent", "back"));
  ASSERT_TRUE(serviceSaw.waitFor(
      [](Seen& s) { return s.commands.size() == 1 && s.agentControl.size() == 1; }));
  EXPECT_EQ(serviceSaw.commands[0], "back");
  EXPECT_EQ(serviceSaw.agentControl[0], request);  // the link hands on what follows "ORVC"

  // The agent quits: the service's end learns it, and the other way round.
  agentLink->close();
  EXPECT_TRUE(serviceSaw.waitFor([](Seen& s) { return s.lost; }));
}

TEST_F(UnixStreamTransportTest, ARefusedAgentFailsWithTheServicesReason) {
  Seen& agentSaw = seen();
  agent(agentSaw);
  UnixStreamTransport::refuse(acceptOne(), "工作階段 c1 已有代理程式連線");
  ASSERT_TRUE(agentSaw.waitFor([](Seen& s) { return s.lost; }));
  EXPECT_EQ(agentSaw.failure(), "服務拒絕連線：工作階段 c1 已有代理程式連線");
}

TEST_F(UnixStreamTransportTest, APeerThatGreetsWrongOrSendsGarbageIsDroppedWithAReason) {
  struct Case {
    const char* why;
    Bytes sent;
    const char* failure;  // none: the greeting passes and the garbage after it ends the link
  };
  Bytes garbage = Frame::greeting();
  const Bytes bad = {0x7F, 0, 0, 0, 1, 0};
  garbage.insert(garbage.end(), bad.begin(), bad.end());
  const Case cases[] = {
      {"another version", Frame::greeting(2), "本機通道協定版本不符：對方 2，本機 1"},
      {"no greeting", Frame::frame(Frame::Type::message, Bytes{1, 2, 3}), "對方未以本機通道協定問候"},
      {"a header of no known type", bad, "讀取對方問候失敗: 本機通道收到無效的訊框標頭"},
      {"closed before greeting", {}, "對方在問候前關閉了本機通道"},
      {"garbage after the greeting", garbage, nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.why);
    Seen& agentSaw = seen();
    agent(agentSaw);
    const int fd = acceptOne();
    ASSERT_GE(fd, 0);
    if (!row.sent.empty()) ASSERT_EQ(::write(fd, row.sent.data(), row.sent.size()), ssize_t(row.sent.size()));
    if (row.failure) ::close(fd);
    ASSERT_TRUE(agentSaw.waitFor([](Seen& s) { return s.lost; }));
    EXPECT_EQ(agentSaw.failure(), row.failure ? row.failure : "");
    if (!row.failure) ::close(fd);
  }
}

// The agent stops reading (a busy desktop): the service's end keeps at most its link's worth of
// video, refuses the newest frames and then every inter frame until the next keyframe, and never
// drops a control message.
TEST_F(UnixStreamTransportTest, AnAgentThatFallsBehindGetsTheLinksDropRules) {
  const int agentSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(agentSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const Bytes hello = Frame::greeting();
  ASSERT_EQ(::write(agentSocket, hello.data(), hello.size()), ssize_t(hello.size()));
  Seen& serviceSaw = seen();
  auto serviceLink = service(acceptOne(), serviceSaw);
  ASSERT_TRUE(serviceSaw.waitFor([](Seen& s) { return !s.states.empty() && s.states.back().isReady(); }));

  // 60 frames of 100 KB, far more than the socket holds, then a keyframe and a command.
  constexpr std::uint32_t interFrames = 60;
  serviceLink->sendPrepackedFrame(videoMessage(0, 100'000), true, true);
  for (std::uint32_t n = 1; n <= interFrames; ++n) {
    serviceLink->sendPrepackedFrame(videoMessage(n, 100'000), false, true);
  }
  std::this_thread::sleep_for(200ms);
  serviceLink->sendPrepackedFrame(videoMessage(1000, 100'000), true, true);
  serviceLink->send(CommandMessage(CommandType::ping, "service", "Service", "still here"));
  std::this_thread::sleep_for(200ms);

  // Now the agent reads everything the service let through.
  std::vector<std::uint32_t> video;
  std::vector<std::string> others;
  Bytes pending;
  std::vector<std::uint8_t> chunk(1 << 16);
  bool greeted = false;
  for (;;) {
    pollfd ready{agentSocket, POLLIN, 0};
    if (::poll(&ready, 1, 500) != 1) break;
    const ssize_t got = ::read(agentSocket, chunk.data(), chunk.size());
    if (got <= 0) break;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
    for (;;) {
      const auto header = Frame::parseHeader(pending);
      ASSERT_TRUE(pending.size() < Frame::headerSize || header.has_value());
      if (!header || pending.size() < Frame::headerSize + header->length) break;
      const ByteView payload = ByteView(pending).subspan(Frame::headerSize, header->length);
      if (!greeted) {
        EXPECT_EQ(header->type, Frame::Type::greeting);
        greeted = true;
      } else if (ByteReader::startsWith(payload, PacketMagic::linkFrame)) {
        video.push_back(ByteReader(payload).u32be(4));
      } else {
        others.emplace_back(payload.begin(), payload.end());
      }
      pending.erase(pending.begin(), pending.begin() + Frame::headerSize + header->length);
    }
  }
  ::close(agentSocket);

  std::printf("video messages through: %zu of %u\n", video.size(), interFrames + 2);
  ASSERT_GE(video.size(), 2u);
  EXPECT_LT(video.size(), interFrames + 2) << "nothing was dropped";
  // What arrived before the keyframe is an unbroken run from the first frame: once a frame was
  // refused, no later inter frame went out.
  for (std::size_t i = 0; i + 1 < video.size(); ++i) EXPECT_EQ(video[i], i) << i;
  EXPECT_EQ(video.back(), 1000u) << "the new keyframe did not replace what was queued";
  ASSERT_EQ(others.size(), 1u);
  EXPECT_NE(others[0].find("still here"), std::string::npos);
}

}  // namespace
