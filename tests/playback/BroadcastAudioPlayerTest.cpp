/*
 * Tests BroadcastAudioPlayer against FakeAudioOutput, whose serial queue belongs to a
 * ManualScheduler: calls on the player return at once, and opening, reconnecting or stopping the
 * device happens only when the test drains that queue with run(), while the scheduler's manual
 * clock steps over the player's time limits. The fake also plays the device's part: buffers stay
 * scheduled until finish reports them played, so tests check priming, the cap on waiting chunks,
 * rate switches and device changes through statistics, log lines and what was scheduled. A last
 * test puts SlowOpeningOutput on a real worker thread to show that callers return while the device
 * is still opening.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/BroadcastAudioPlayer.h"
#include "runtime/ManualScheduler.h"
#include "runtime/WorkerPool.h"
#include "support/DiagLogCapture.h"

namespace {

using namespace std::chrono_literals;
using orvessa::AirPlayAudioPacket;
using orvessa::AudioFormatInfo;
using orvessa::BroadcastAudioPlayer;
using orvessa::Bytes;
using orvessa::StereoPCMBuffer;

// Tasks of an output's queue, and its destruction: a running task finishes first, the tasks not
// yet run never run.
class OutputQueue {
 public:
  explicit OutputQueue(std::shared_ptr<orvessa::SerialQueue> queue) : queue_(std::move(queue)) {}
  // Taking the mutex waits out a task that is running right now; tasks still queued keep the Gate
  // alive through their own shared_ptr and find it closed, so none of them reaches a destroyed
  // owner.
  ~OutputQueue() {
    std::lock_guard guard(gate_->running);
    gate_->open = false;
  }
  void post(std::function<void()> task) {
    // The wrapper captures the gate, not this object, so it can run after the OutputQueue is gone
    // and still check open under the same mutex.
    queue_->post([gate = gate_, task = std::move(task)] {
      std::lock_guard guard(gate->running);
      if (gate->open) task();
    });
  }
  bool isCurrent() const { return queue_->isCurrent(); }

 private:
  struct Gate {
    std::mutex running;
    bool open = true;
  };
  std::shared_ptr<orvessa::SerialQueue> queue_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// An output that plays nothing by itself: the test says when scheduled buffers are played. Its
// queue is a manual one, and device work anywhere else fails the test.
class FakeAudioOutput final : public orvessa::AudioOutput {
 public:
  struct Scheduled {
    std::shared_ptr<const StereoPCMBuffer> buffer;
    Completion completion;
  };

  explicit FakeAudioOutput(std::shared_ptr<orvessa::SerialQueue> queue) : queue_(std::move(queue)) {}

  std::vector<double> connectedRates;
  std::vector<std::size_t> connectedChunkFrames;
  // Frames per callback for every format; 0: the output does not pull in callbacks.
  std::size_t callbackFrames = 0;
  int engineStarts = 0;
  int engineStops = 0;
  // When set, startEngine returns it and leaves the engine off, so each later attempt fails the
  // same way until it is reset.
  std::optional<std::string> startError;
  bool engineRunning = false;
  bool playing = false;
  std::vector<Scheduled> scheduled;  // not yet played, oldest first
  // Unlike scheduled it keeps every buffer, played or dropped, so firstLeftOf can index them in
  // the order they were scheduled; tests clear it themselves.
  std::vector<std::shared_ptr<const StereoPCMBuffer>> everScheduled;

  // Tasks go through OutputQueue, so posted completions and configuration changes that have not
  // run yet never run after the fake is destroyed.
  void post(Task task) override { queue_.post(std::move(task)); }
  std::size_t framesPerCallback(double, std::size_t) const override { return callbackFrames; }
  void connectPlayer(double sampleRate, std::size_t framesPerChunk) override {
    expectOnQueue("connectPlayer");
    connectedRates.push_back(sampleRate);
    connectedChunkFrames.push_back(framesPerChunk);
  }
  std::optional<std::string> startEngine() override {
    expectOnQueue("startEngine");
    ++engineStarts;
    engineRunning = !startError;
    return startError;
  }
  void stopEngine() override {
    expectOnQueue("stopEngine");
    ++engineStops;
    engineRunning = false;
  }
  bool isEngineRunning() const override {
    expectOnQueue("isEngineRunning");
    return engineRunning;
  }
  void startPlayer() override { playing = true; }
  // Moves the unplayed entries out and clears the vector so it is surely empty after the move,
  // then reports them through their completions later, on the output's queue, rather than inside
  // this call.
  void stopPlayer() override {
    playing = false;
    auto dropped = std::move(scheduled);
    scheduled.clear();
    post([dropped = std::move(dropped)] {
      for (const auto& entry : dropped) entry.completion();
    });
  }
  bool isPlayerPlaying() const override { return playing; }
  void scheduleBuffer(std::shared_ptr<const StereoPCMBuffer> buffer,
                      Completion completion) override {
    everScheduled.push_back(buffer);
    scheduled.push_back({std::move(buffer), std::move(completion)});
  }

  // The oldest `count` buffers have been played.
  void finish(std::size_t count) {
    // Completions run only after the finished entries are removed, so one that schedules another
    // buffer appends behind the ones still waiting; count must not exceed scheduled.size().
    std::vector<Scheduled> done(scheduled.begin(), scheduled.begin() + count);
    scheduled.erase(scheduled.begin(), scheduled.begin() + count);
    for (auto& entry : done) entry.completion();
  }
  // The devices changed; the owner hears of it on the output's queue.
  void changeDevices() {
    // The engine is down at once, but the owner's onConfigurationChange runs only when run()
    // drains the queue.
    engineRunning = false;
    post([this] { onConfigurationChange(); });
  }

 private:
  // A failed expectation does not stop the call, so every operation that ran elsewhere is recorded
  // as a failure.
  void expectOnQueue(const char* operation) const {
    EXPECT_TRUE(queue_.isCurrent()) << operation << " ran off the output's queue";
  }

  OutputQueue queue_;
};

template <typename Sample>
Bytes bytesOf(const std::vector<Sample>& samples) {
  // The samples' bytes as they lie in memory, in the host's byte order.
  Bytes out(samples.size() * sizeof(Sample));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// A chunk whose every sample is `value`, 16-bit stereo interleaved.
Bytes chunk(std::int16_t value, std::size_t frames = 4) {
  // With the default 4 frames this is 8 samples, 16 bytes; a value v converts to v/32768, so 1000
  // gives about 0.0305.
  return bytesOf(std::vector<std::int16_t>(frames * 2, value));
}

// Read as 48000Hz, two channels, 16-bit integer samples, interleaved, in the order the tests below
// pass rate, channels, bits, float and interleaving.
const AudioFormatInfo stereo16{48000, 2, 16, false, true};

struct BroadcastAudioPlayerTest : ::testing::Test {
  orvessa::test::DiagLogCapture log;
  // One scheduler supplies both the output's queue and the player's clock, so run() and
  // clock.advance together decide what has happened.
  orvessa::ManualScheduler scheduler;
  orvessa::ManualClock& clock = scheduler.manualClock();
  FakeAudioOutput* output = nullptr;
  std::unique_ptr<BroadcastAudioPlayer> player;

  // The player owns the fake from here; output keeps a raw pointer for inspection, valid as long
  // as player lives.
  void SetUp() override {
    auto fake = std::make_unique<FakeAudioOutput>(scheduler.makeQueue("audio output"));
    output = fake.get();
    player = std::make_unique<BroadcastAudioPlayer>(std::move(fake), scheduler.clock());
  }

  // The output's queue does what it was asked: opens, reconnects or closes the device.
  void run() { scheduler.runUntilIdle(); }

  // The first left sample of the buffer scheduled at that position, counting played and dropped
  // ones too.
  float firstLeftOf(std::size_t scheduledIndex) const {
    return output->everScheduled.at(scheduledIndex)->left.at(0);
  }
};

TEST_F(BroadcastAudioPlayerTest, PlaybackWaitsForTwoChunksThenSchedulesThemInOrder) {
  // start only asks; the engine opens when run() drains the output's queue.
  player->start();
  run();
  EXPECT_TRUE(log.contains("音訊引擎啟動成功（48000Hz Stereo）"));
  // One chunk is not enough to begin: it waits as pending until a second arrives, and then both
  // are scheduled in the order received.
  player->play(chunk(1000), stereo16);
  EXPECT_TRUE(output->everScheduled.empty());
  EXPECT_EQ(player->statistics().pending, 1u);
  player->play(chunk(2000), stereo16);
  ASSERT_EQ(output->everScheduled.size(), 2u);
  EXPECT_FLOAT_EQ(firstLeftOf(0), 1000 / 32768.0f);
  EXPECT_FLOAT_EQ(firstLeftOf(1), 2000 / 32768.0f);
  EXPECT_TRUE(output->playing);
  player->play(chunk(3000), stereo16);  // primed: straight to the output
  EXPECT_EQ(output->everScheduled.size(), 3u);

  // Everything played out: the next chunk waits for a second one again.
  output->finish(3);
  // All three completions have come back, so nothing is in flight and the player needs two chunks
  // again before it schedules.
  EXPECT_FALSE(player->statistics().isPrimed);
  player->play(chunk(4000), stereo16);
  EXPECT_EQ(output->everScheduled.size(), 3u);
  player->play(chunk(5000), stereo16);
  EXPECT_EQ(output->everScheduled.size(), 5u);
}

TEST_F(BroadcastAudioPlayerTest, ANinthWaitingChunkIsDroppedAndCounted) {
  // The queue has not run yet; eight chunks are kept waiting and the ninth is dropped.
  for (int i = 0; i < 9; ++i) player->play(chunk(static_cast<std::int16_t>(i)), stereo16);
  run();
  auto stats = player->statistics();
  EXPECT_EQ(stats.received, 8u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.inFlight, 8u);
  // One buffer played leaves room, so the next chunk is received and becomes the ninth buffer ever
  // scheduled, at index 8.
  output->finish(1);
  player->play(chunk(100), stereo16);
  EXPECT_EQ(player->statistics().received, 9u);
  EXPECT_FLOAT_EQ(firstLeftOf(8), 100 / 32768.0f);
}

TEST_F(BroadcastAudioPlayerTest, ChunksBecomeFloatStereo) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Bytes pcm;
    std::uint32_t channels;
    std::uint8_t bits;
    bool isFloat, interleaved;
    std::vector<float> left, right;
  };
  // Integer samples divide by 32768, so 16384 gives 0.5 and -32768 gives -1.0; planar data holds
  // all left samples first, then all right; three 16-bit samples in stereo make one whole frame of
  // two.
  const std::vector<Case> cases = {
      {"mono 16-bit plays on both sides", bytesOf<std::int16_t>({16384, -32768, 0}), 1, 16,
       false, true, {0.5f, -1.0f, 0.0f}, {0.5f, -1.0f, 0.0f}},
      {"channel count 0 reads as mono", bytesOf<std::int16_t>({8192}), 0, 16, false, true,
       {0.25f}, {0.25f}},
      {"6-channel float keeps channels 0 and 1",
       bytesOf<float>({0.1f, 0.2f, 9, 9, 9, 9, 0.3f, 0.4f, 9, 9, 9, 9}), 6, 32, true, true,
       {0.1f, 0.3f}, {0.2f, 0.4f}},
      {"planar float", bytesOf<float>({0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f}), 2, 32, true, false,
       {0.1f, 0.2f, 0.3f}, {-0.1f, -0.2f, -0.3f}},
      {"planar 16-bit", bytesOf<std::int16_t>({16384, 8192, -16384, -8192}), 2, 16, false, false,
       {0.5f, 0.25f}, {-0.5f, -0.25f}},
      {"non-finite float plays as 0", bytesOf<float>({nan, 0.5f, inf, -inf}), 2, 32, true, true,
       {0.0f, 0.0f}, {0.5f, 0.0f}},
      {"a trailing partial frame is ignored", bytesOf<std::int16_t>({16384, 16384, 77}), 2, 16,
       false, true, {0.5f}, {0.5f}},
      {"24-bit integer is silence", Bytes(12, 0x7F), 2, 24, false, true, {0.0f, 0.0f},
       {0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto buffer =
        BroadcastAudioPlayer::convert(c.pcm, c.channels, c.bits, c.isFloat, c.interleaved);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->left, c.left);
    EXPECT_EQ(buffer->right, c.right);
  }
  // Three bytes are less than one 16-bit stereo frame of four, so no buffer comes back at all.
  EXPECT_FALSE(BroadcastAudioPlayer::convert(Bytes(3, 0), 2, 16, false, true));
}

TEST_F(BroadcastAudioPlayerTest, ChunkShorterThanOneFrameIsIgnoredUncounted) {
  // Three bytes make no whole 4-byte frame, so the chunk counts neither as received nor as
  // dropped.
  player->play(Bytes{1, 2, 3}, stereo16);
  const auto stats = player->statistics();
  EXPECT_EQ(stats.received, 0u);
  EXPECT_EQ(stats.dropped, 0u);
}

TEST_F(BroadcastAudioPlayerTest, AnotherRateReconnectsTheOutputOnceAndEmptiesTheQueues) {
  player->play(chunk(1), stereo16);
  player->play(chunk(2), stereo16);
  run();
  ASSERT_EQ(player->statistics().inFlight, 2u);
  // 24000.5 counts as the same rate as 24000: one switch line and one reconnect at 24000.
  player->play(chunk(3), {24000, 2, 16, false, true});
  player->play(chunk(4), {24000.5, 2, 16, false, true});
  run();
  EXPECT_EQ(log.count("音訊引擎動態切換輸入取樣率為 24000Hz"), 1u);
  EXPECT_EQ(output->connectedRates.back(), 24000);
  const auto stats = player->statistics();
  EXPECT_EQ(stats.activeSampleRate, 24000);
  EXPECT_TRUE(stats.isRunning);
  EXPECT_TRUE(output->playing);
  EXPECT_EQ(stats.inFlight, 2u) << "the two chunks after the switch, pre-rolled again";
  EXPECT_EQ(output->everScheduled.size(), 4u);
}

TEST_F(BroadcastAudioPlayerTest, RatesOutsideTheRangeAreClamped) {
  struct Case {
    double given, used;
  };
  // Rates below 8000, including 0 and negatives, become 8000, those above 192000 become 192000,
  // and NaN falls back to 48000.
  for (const Case& c : {Case{0, 8000}, Case{-5, 8000}, Case{500000, 192000},
                        Case{std::numeric_limits<double>::quiet_NaN(), 48000}}) {
    SCOPED_TRACE(c.given);
    player->play(chunk(1), {c.given, 2, 16, false, true});
    EXPECT_EQ(player->statistics().activeSampleRate, c.used);
  }
}

TEST_F(BroadcastAudioPlayerTest, SequenceGapsCountTheMissingPackets) {
  struct Case {
    std::uint16_t first, second;
    std::uint64_t dropped;
  };
  // Gaps count modulo 65536: 65535 then 2 misses 0 and 1, 100 then 105 misses 101 to 104, while a
  // step back, a repeat and a jump of 39995 count nothing.
  const std::vector<Case> cases = {
      {65535, 2, 2}, {10, 9, 0}, {10, 10, 0}, {10, 11, 0}, {100, 105, 4}, {5, 40000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    player->stop();  // forgets the last sequence number
    // A second gets past the pause after a stop during which chunks do not restart playback.
    clock.advance(1s);
    const auto before = player->statistics().dropped;
    AirPlayAudioPacket packet;
    packet.sampleRate = 48000;
    packet.channels = 2;
    packet.bits = 16;
    packet.isInterleaved = true;
    packet.pcm = chunk(1);
    packet.sequenceNumber = c.first;
    player->playAirPlay(packet);
    packet.sequenceNumber = c.second;
    player->playAirPlay(packet);
    EXPECT_EQ(player->statistics().dropped - before, c.dropped);
  }
}

TEST_F(BroadcastAudioPlayerTest, ChunksShortlyAfterStopDoNotRestartPlayback) {
  player->start();
  run();
  player->stop();
  run();
  EXPECT_TRUE(log.contains("音訊引擎已停止"));
  EXPECT_FALSE(output->engineRunning);
  // 200ms after the stop a chunk does not reopen the engine; at 500ms one does, so engineStarts
  // goes from 1 to 2.
  clock.advance(200ms);
  player->play(chunk(1), stereo16);
  run();
  EXPECT_FALSE(output->engineRunning);
  EXPECT_EQ(output->engineStarts, 1);
  clock.advance(300ms);
  player->play(chunk(1), stereo16);
  run();
  EXPECT_TRUE(output->engineRunning);
  EXPECT_EQ(output->engineStarts, 2);
}

TEST_F(BroadcastAudioPlayerTest, WithoutAnOutputDeviceChunksAreDroppedAndTheFailureLoggedOnce) {
  std::vector<std::optional<std::string>> problems;
  player->onDeviceProblemChanged = [&](const std::optional<std::string>& problem) {
    problems.push_back(problem);
  };
  output->startError = "no audio device";
  // Each chunk tries to start the engine and fails; the chunk is not received, and the error is
  // logged once.
  for (int i = 0; i < 5; ++i) {
    player->play(chunk(1), stereo16);
    run();
  }
  EXPECT_EQ(log.count("音訊引擎啟動失敗: no audio device"), 1u);
  EXPECT_EQ(output->engineStarts, 5) << "every chunk tries again";
  EXPECT_EQ(player->statistics().received, 0u);
  EXPECT_FALSE(player->statistics().isRunning);

  // The owner hears of the failure once, not for every chunk that tried again.
  EXPECT_EQ(problems, (std::vector<std::optional<std::string>>{"no audio device"}));

  // Once the device works again the next chunk starts it and is received, and the owner hears
  // nullopt for the problem gone.
  output->startError.reset();
  player->play(chunk(1), stereo16);
  run();
  EXPECT_TRUE(player->statistics().isRunning);
  EXPECT_EQ(player->statistics().received, 1u);
  EXPECT_EQ(problems, (std::vector<std::optional<std::string>>{"no audio device", std::nullopt}));

  // A device change the output cannot follow is a failure too.
  output->startError = "device busy";
  output->changeDevices();
  run();
  EXPECT_EQ(problems.back(), std::optional<std::string>("device busy"));
}

TEST_F(BroadcastAudioPlayerTest, DeviceChangeRestartsTheOutputWithEmptyQueues) {
  player->play(chunk(1), stereo16);
  player->play(chunk(2), stereo16);
  run();
  ASSERT_EQ(player->statistics().inFlight, 2u);
  // The notification reaches the player on run(); it reconnects at the same rate and forgets the
  // buffers in flight.
  output->changeDevices();
  run();
  EXPECT_TRUE(log.contains("音訊輸出路由變更，已自動重連音訊引擎（48000Hz Stereo）"));
  EXPECT_TRUE(output->engineRunning);
  EXPECT_EQ(player->statistics().inFlight, 0u);
  // The forgotten buffers' completions count for nothing.
  output->finish(2);
  player->play(chunk(3), stereo16);
  // After the restart the player is unprimed, so a single chunk only waits.
  EXPECT_EQ(player->statistics().pending, 1u);

  output->startError = "device busy";
  output->changeDevices();
  run();
  EXPECT_TRUE(log.contains("音訊路由變更後重啟失敗: device busy"));
  EXPECT_FALSE(player->statistics().isRunning);
}

TEST_F(BroadcastAudioPlayerTest, LateCompletionsOfForgottenBuffersNeverCountForNewOnes) {
  // After a stop or a rate switch a new buffer may well be allocated where a forgotten one was:
  // the forgotten one's completion, arriving late, must not count as the new one played.
  const AudioFormatInfo stereo16At24k{24000, 2, 16, false, true};
  struct Case {
    const char* name;
    std::function<void()> forget;
    AudioFormatInfo after;
  };
  const std::vector<Case> cases = {
      {"stop and start", [&] { player->stop(); player->start(); run(); }, stereo16},
      {"rate switch", [] {}, stereo16At24k},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second between rounds keeps the stop's pause from refusing this round's chunks.
    clock.advance(1s);
    player->stop();
    player->start();
    run();
    player->play(chunk(1), stereo16);
    player->play(chunk(2), stereo16);
    ASSERT_EQ(output->scheduled.size(), 2u);
    // The output still owes the two completions, but holds the buffers no more.
    output->connectedRates.reserve(64);  // no allocation of the fake's own between here and there
    output->connectedChunkFrames.reserve(64);
    auto forgotten = std::move(output->scheduled);
    output->scheduled.clear();
    output->everScheduled.clear();
    // Freed now, their memory is what the next buffers get (with this allocator, every time).
    for (auto& entry : forgotten) entry.buffer.reset();

    c.forget();
    player->play(chunk(3), c.after);
    player->play(chunk(4), c.after);
    run();
    ASSERT_EQ(player->statistics().inFlight, 2u);
    // Late completions of forgotten buffers leave inFlight at 2, even when a new buffer sits at
    // the same address; only finish on a real one lowers it.
    for (auto& entry : forgotten) entry.completion();
    EXPECT_EQ(player->statistics().inFlight, 2u);
    output->finish(1);
    EXPECT_EQ(player->statistics().inFlight, 1u);
  }
}

TEST_F(BroadcastAudioPlayerTest, StatisticsLineAtMostEveryThreeSeconds) {
  // The first chunk logs the first line; exactly 3s later chunk 3 logs nothing, and 1ms after that
  // chunk 4 logs a line showing 4 received, 1 waiting and 3 in flight.
  player->play(chunk(1), stereo16);
  player->play(chunk(2), stereo16);
  run();
  clock.advance(3s);
  player->play(chunk(3), stereo16);
  clock.advance(1ms);
  player->play(chunk(4), stereo16);
  EXPECT_TRUE(log.contains("音訊播放狀態: 收到=1 遺漏=0 待播=1 在飛=0"));
  EXPECT_TRUE(log.contains("音訊播放狀態: 收到=4 遺漏=0 待播=1 在飛=3"));
  EXPECT_EQ(log.messages().size(), 3u);  // and the start line
}

TEST_F(BroadcastAudioPlayerTest, StartsAndStopsReturnAtOnceAndTheOutputsQueueCatchesUp) {
  // A teacher's storm of streamStart and streamStop: no call touches the device (the fake fails
  // the test on device work off its queue), and the queue carries out the last wish only.
  for (int i = 0; i < 500; ++i) {
    player->start();
    player->stop();
  }
  // No start before or after run: the queue acts on the last wish, which was stop.
  EXPECT_EQ(output->engineStarts, 0);
  run();
  EXPECT_EQ(output->engineStarts, 0);
  EXPECT_FALSE(output->engineRunning);

  player->start();
  run();
  ASSERT_TRUE(output->engineRunning);
  for (int i = 0; i < 500; ++i) {
    player->stop();
    player->start();
  }
  run();
  // One start and no stop: the 500 stop-start pairs end with start, and the running engine is left
  // as it is.
  EXPECT_EQ(output->engineStarts, 1);
  EXPECT_EQ(output->engineStops, 0);
  EXPECT_TRUE(player->statistics().isRunning);
  EXPECT_EQ(log.count("音訊引擎啟動成功（48000Hz Stereo）"), 1u);
  EXPECT_EQ(log.count("音訊引擎已停止"), 0u);
}

TEST_F(BroadcastAudioPlayerTest, ASenderFlippingRatesGetsThreeSwitchesThenOneASecond) {
  const AudioFormatInfo high{192000, 2, 16, false, true};
  const AudioFormatInfo low{8000, 2, 16, false, true};
  auto switchLines = [&] {
    return log.count("音訊引擎動態切換輸入取樣率為 192000Hz") +
           log.count("音訊引擎動態切換輸入取樣率為 8000Hz");
  };
  const std::string limitLine =
      "音訊取樣率切換過於頻繁（每秒最多一次），其他取樣率的音訊塊將丟棄，目前為 8000Hz";
  // Four links, 300 chunks each, every other one at the other rate; the device is not touched on
  // their threads.
  for (int i = 0; i < 4 * 300; ++i) player->play(chunk(1), i % 2 == 0 ? high : low);
  EXPECT_TRUE(output->connectedRates.empty());
  run();
  EXPECT_EQ(output->connectedRates, std::vector<double>{8000}) << "the last wish, once";
  // Three switches pass before the limit, which is logged once, leaving 8000 active; about half of
  // the 1200 chunks have the refused rate, hence at least 598 drops.
  EXPECT_EQ(switchLines(), 3u);
  EXPECT_EQ(log.count(limitLine), 1u);
  EXPECT_GE(player->statistics().dropped, 4 * 300 / 2 - 2u) << "every refused chunk counts";

  // A second buys one more switch; the sender has had its line.
  const auto lines = log.messages().size();
  clock.advance(1s);
  // After a second one switch to 192000 is allowed, the 8000 chunk that follows is refused, and no
  // line is logged.
  player->play(chunk(1), high);
  player->play(chunk(1), low);
  EXPECT_EQ(player->statistics().activeSampleRate, 192000);
  EXPECT_EQ(log.messages().size(), lines);

  // Quiet long enough, a sender starts afresh.
  clock.advance(3s);
  // After 3 quiet seconds the switch to 8000 succeeds and logs a fourth switch line.
  player->play(chunk(1), low);
  EXPECT_EQ(player->statistics().activeSampleRate, 8000);
  EXPECT_EQ(switchLines(), 4u);
}

TEST_F(BroadcastAudioPlayerTest, ChunksLongerThanASecondAreDroppedAndCounted) {
  player->start();
  run();
  struct Case {
    const char* name;
    Bytes pcm;
    AudioFormatInfo format;
    bool kept;
  };
  // One second at 48000Hz is 48000 frames and is kept; 48001 is dropped; 16 MiB of 8-bit mono is
  // 16777216 frames, over 2000 seconds at 8000Hz, and is dropped without moving the rate from
  // 48000.
  const std::vector<Case> cases = {
      {"one second at 48 kHz", chunk(1, 48000), stereo16, true},
      {"a frame more", chunk(1, 48001), stereo16, false},
      // Eight times as large as float stereo: fourteen such chunks held 1.3 GB.
      {"16 MiB of 8-bit mono at 8 kHz", Bytes(16u << 20, 0x80), {8000, 1, 8, false, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = player->statistics();
    player->play(c.pcm, c.format);
    const auto after = player->statistics();
    EXPECT_EQ(after.received - before.received, c.kept ? 1u : 0u);
    EXPECT_EQ(after.dropped - before.dropped, c.kept ? 0u : 1u);
    EXPECT_EQ(after.activeSampleRate, 48000);
  }
  EXPECT_TRUE(log.contains("音訊塊過長（48001 幀，48000Hz，超過 1 秒），已丟棄"));
  EXPECT_FALSE(log.mentions("16777216 幀")) << "one line for the lot";
}

// An output on a thread of its own whose device takes as long to open as the test wants.
class SlowOpeningOutput final : public orvessa::AudioOutput {
 public:
  SlowOpeningOutput(std::shared_ptr<orvessa::SerialQueue> queue, std::latch& openMayFinish)
      : queue_(std::move(queue)), openMayFinish_(openMayFinish) {}

  // Set and notified before the queue check, so the test can block on it until startEngine has
  // been entered.
  std::atomic<bool> opening{false};
  std::atomic<int> opensFinished{0};
  std::atomic<int> deviceWorkOffQueue{0};

  void post(Task task) override { queue_.post(std::move(task)); }
  std::size_t framesPerCallback(double, std::size_t) const override { return 0; }
  void connectPlayer(double, std::size_t) override { checkQueue(); }
  std::optional<std::string> startEngine() override {
    opening = true;
    opening.notify_all();
    // Off the queue it would hold up a caller: it fails the test instead.
    if (!checkQueue()) return std::nullopt;
    // Blocks the output's thread until the test counts the latch down, holding up every later task
    // on that queue.
    openMayFinish_.wait();
    ++opensFinished;
    running_ = true;
    return std::nullopt;
  }
  void stopEngine() override {
    checkQueue();
    running_ = false;
  }
  bool isEngineRunning() const override { return running_; }
  void startPlayer() override {}
  void stopPlayer() override {}
  bool isPlayerPlaying() const override { return true; }
  void scheduleBuffer(std::shared_ptr<const StereoPCMBuffer>, Completion) override {}

 private:
  // Counts instead of failing, so work on the link thread is only tallied; the test reads the
  // count at the end.
  bool checkQueue() {
    if (queue_.isCurrent()) return true;
    ++deviceWorkOffQueue;
    return false;
  }

  OutputQueue queue_;
  std::latch& openMayFinish_;
  std::atomic<bool> running_{false};
};

TEST(BroadcastAudioPlayerQueueTest, CallersReturnWhileTheDeviceIsSlowToOpen) {
  orvessa::test::DiagLogCapture log;
  // A single worker thread runs the output's queue, so a blocked startEngine stalls that queue
  // while the callers' threads go on.
  orvessa::WorkerPool outputThread(1);
  std::latch openMayFinish(1);
  auto slow = std::make_unique<SlowOpeningOutput>(outputThread.makeQueue("audio output"),
                                                  openMayFinish);
  SlowOpeningOutput& output = *slow;
  orvessa::ManualClock clock;
  BroadcastAudioPlayer player(std::move(slow), clock);

  // A link's thread: its chunks start the player and switch its rate.
  std::thread link([&] {
    player.play(chunk(1), stereo16);
    player.play(chunk(2), {8000, 2, 16, false, true});
  });
  link.join();
  // Waits until the first open is under way on the output's thread.
  output.opening.wait(false);
  // The main queue: the teacher's commands.
  player.stop();
  // stop and start queue behind the blocked open, so both must return with opensFinished still 0.
  player.start();
  EXPECT_EQ(output.opensFinished, 0) << "every caller returned with the device still opening";
  openMayFinish.count_down();

  while (!player.statistics().isRunning) std::this_thread::yield();
  EXPECT_EQ(output.deviceWorkOffQueue, 0);
  EXPECT_EQ(player.statistics().activeSampleRate, 8000);
}

}  // namespace
