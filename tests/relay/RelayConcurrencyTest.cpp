// The relay engine with its link events arriving on several threads at once, as real links
// deliver them (media, sound, congestion and commands each on their own queue). Run under
// ThreadSanitizer this proves the lock discipline; in any build, that the counters add up.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node/FakePeerNetwork.h"
#include "packets/RelayFramePacket.h"
#include "relay/RelayEngine.h"
#include "runtime/ManualScheduler.h"

namespace orvessa::test {
namespace {

// A link that may be used from any thread: it counts what it is handed and keeps its callbacks
// under a lock, as the real link does.
class ThreadSafeLink final : public PeerLink {
 public:
  void start() override {}
  void setCallbacks(Callbacks callbacks) override {
    std::lock_guard guard(lock_);
    callbacks_ = std::move(callbacks);
  }
  bool isReady() const override { return !closed_; }
  bool isClosedState() const override { return closed_; }
  void send(const CommandMessage&) override { ++messages; }
  void sendAndClose(const CommandMessage&, double) override { closed_ = true; }
  void close() override { closed_ = true; }
  void sendPrepackedFrame(SharedBytes, bool, bool) override { ++frames; }
  void sendFrame(ByteView) override {}
  void sendMultiDisplayFrame(const MultiDisplayStreamPacket&) override {}
  void sendPrepackedAudio(SharedBytes) override {}
  void sendSoundCast(SharedBytes) override { ++soundCasts; }
  void sendAudio(ByteView, const AudioFormatInfo&) override {}
  void sendAirPlayAudio(const AirPlayAudioPacket&) override {}
  std::size_t queuedCommandBytes() const override { return 0; }  // a student that reads at once

  Callbacks callbacks() const {
    std::lock_guard guard(lock_);
    return callbacks_;
  }
  void receive(const CommandMessage& message) const {
    if (auto onCommand = callbacks().onCommand) onCommand(message);
  }

  std::atomic<int> messages{0};
  std::atomic<int> frames{0};
  std::atomic<int> soundCasts{0};

 private:
  mutable std::mutex lock_;
  Callbacks callbacks_;
  std::atomic<bool> closed_{false};
};

TEST(RelayEngineThreads, MediaCongestionAndRegistrationsFromSeveralThreadsAddUp) {
  ManualScheduler scheduler;
  auto engine = RelayEngine::make("relay-id", "Relay", scheduler, std::make_shared<FakePeerNetwork>());
  std::atomic<int> localFrames{0};
  RelayEngine::Callbacks callbacks;
  callbacks.onLocalFrame = [&](Bytes) { ++localFrames; };
  engine->setCallbacks(std::move(callbacks));
  engine->start();

  auto teacher = std::make_shared<ThreadSafeLink>();
  engine->acceptPeer(teacher);
  teacher->receive(CommandMessage::hello(PeerNodeRole::teacher, "t", "Teacher"));
  auto steady = std::make_shared<ThreadSafeLink>();
  engine->acceptPeer(steady);
  steady->receive(CommandMessage::hello(PeerNodeRole::student, "s", "Steady"));

  constexpr int count = 2000;
  const Bytes key = RelayFramePacket::buildFZHVFrame(true, Bytes{0x67, 1}, Bytes{0x68, 2},
                                                     Bytes{0, 0, 0, 1, 0x65});
  Bytes sound{'F', 'Z', 'S', '2'};
  sound.resize(32);
  const auto teacherCallbacks = teacher->callbacks();

  std::thread video([&] {
    for (int i = 0; i < count; ++i) teacherCallbacks.onFrame(key);
  });
  std::thread audio([&] {
    for (int i = 0; i < count; ++i) teacherCallbacks.onSoundCast(sound);
  });
  std::thread congestion([&] {
    const auto steadyCallbacks = steady->callbacks();
    for (int i = 0; i < count; ++i) steadyCallbacks.onKeyframeNeeded();
  });
  // Students come and go and ask for keyframes on this thread, the control queue's stand-in.
  for (int i = 0; i < 200; ++i) {
    auto passing = std::make_shared<ThreadSafeLink>();
    engine->acceptPeer(passing);
    passing->receive(CommandMessage::hello(PeerNodeRole::student, "p", "Passing"));
    passing->receive(CommandMessage(CommandType::requestKeyframe, "p", "Passing"));
    if (auto lost = passing->callbacks().onConnectionLost) lost();
  }
  video.join();
  audio.join();
  congestion.join();

  const auto snapshot = engine->snapshotTelemetry();
  EXPECT_EQ(snapshot.videoFramesForwarded, static_cast<std::uint64_t>(count));
  EXPECT_EQ(snapshot.audioPacketsForwarded, static_cast<std::uint64_t>(count));
  EXPECT_EQ(snapshot.congestedEvents, static_cast<std::uint64_t>(count));
  EXPECT_EQ(snapshot.downstreamCount, 1);
  EXPECT_EQ(localFrames.load(), count);
  // Every frame is a keyframe, so the steady student gets each one whatever its congestion.
  EXPECT_EQ(steady->frames.load(), count);
  EXPECT_EQ(steady->soundCasts.load(), count);
  engine->stop();
}

}  // namespace
}  // namespace orvessa::test
