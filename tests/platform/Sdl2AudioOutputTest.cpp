// The broadcast audio player on SDL2's own test drivers: "disk" writes what the device would play
// to a file, "dummy" consumes it in real time and plays nothing.

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/Sdl2AudioOutput.h"
#include "playback/BroadcastAudioPlayer.h"
#include "runtime/ManualClock.h"
#include "support/DiagLogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using orvessa::AudioFormatInfo;
using orvessa::AudioOutput;
using orvessa::BroadcastAudioPlayer;
using orvessa::Bytes;
using orvessa::Sdl2AudioOutput;
using orvessa::StereoPCMBuffer;
using SteadyTime = std::chrono::steady_clock::time_point;

template <typename Sample>
Bytes bytesOf(const std::vector<Sample>& samples) {
  Bytes out(samples.size() * sizeof(Sample));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<float> readFloats(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

// The SDL output, noting when the device took the last frame of each buffer (known by its first
// sample): for the latency figures.
class CompletionTimes final : public AudioOutput {
 public:
  explicit CompletionTimes(std::unique_ptr<Sdl2AudioOutput> sdl) : sdl_(std::move(sdl)) {
    sdl_->onConfigurationChange = [this] { onConfigurationChange(); };
  }
  Sdl2AudioOutput& sdl() { return *sdl_; }
  void post(Task task) override { sdl_->post(std::move(task)); }
  std::map<float, SteadyTime> times() const {
    std::lock_guard guard(lock_);
    return times_;
  }

  std::size_t framesPerCallback(double rate, std::size_t frames) const override {
    return sdl_->framesPerCallback(rate, frames);
  }
  void connectPlayer(double rate, std::size_t frames) override { sdl_->connectPlayer(rate, frames); }
  std::optional<std::string> startEngine() override { return sdl_->startEngine(); }
  void stopEngine() override { sdl_->stopEngine(); }
  bool isEngineRunning() const override { return sdl_->isEngineRunning(); }
  void startPlayer() override { sdl_->startPlayer(); }
  void stopPlayer() override { sdl_->stopPlayer(); }
  bool isPlayerPlaying() const override { return sdl_->isPlayerPlaying(); }
  void scheduleBuffer(std::shared_ptr<const StereoPCMBuffer> buffer,
                      Completion completion) override {
    const float mark = buffer->left.at(0);
    sdl_->scheduleBuffer(std::move(buffer), [this, mark, completion = std::move(completion)] {
      {
        std::lock_guard guard(lock_);
        times_.emplace(mark, std::chrono::steady_clock::now());
      }
      completion();
    });
  }

 private:
  std::unique_ptr<Sdl2AudioOutput> sdl_;
  mutable std::mutex lock_;
  std::map<float, SteadyTime> times_;
};

// A stream of equal chunks sent in real time, and what the disk driver played of it.
struct StreamShape {
  double rate;
  std::chrono::microseconds chunkLength;
  std::chrono::milliseconds length;
};

struct StreamFigures {
  std::size_t chunks = 0;
  std::size_t callbackFrames = 0;
  // Runs of silence, and their frames, between the first and the last chunk played.
  std::size_t silentGaps = 0;
  std::size_t silentFrames = 0;
  std::size_t chunksNotPlayed = 0;
  std::uint64_t dropped = 0;
  // Frames waiting or scheduled ahead of each chunk as it arrived, as time: the delay the
  // player adds. And, by the wall clock, from a chunk's arrival to the device taking its last
  // frame.
  double meanQueuedMs = 0;
  double meanLatencyMs = 0;
  double maxLatencyMs = 0;
  // The most the sender fell behind its schedule, and the device behind the stream's (from the
  // first chunk it took): a loaded machine can keep either late, and what the player does then
  // says nothing of whether it keeps time.
  double senderLateMs = 0;
  double deviceBehindMs = 0;
};

// Chunk `i` of a stream: float stereo whose every left sample is the chunk's mark, right its
// negative, so the played file shows where each chunk went and whether it came at all.
float markOf(std::size_t i) { return static_cast<float>(i + 1) / 4096.0f; }
constexpr float leadInMark = 1.0f;

// Counts the silent runs between the first and the last chunk in what was played (left samples
// of float stereo); how many frames of each chunk were played.
std::vector<std::size_t> findGaps(const std::vector<float>& played, StreamFigures& figures) {
  std::vector<std::size_t> playedFramesOf(figures.chunks, 0);
  std::size_t first = played.size(), last = 0;
  for (std::size_t i = 0; i < played.size(); i += 2) {
    if (played[i] == 0 || played[i] == leadInMark) continue;
    first = std::min(first, i);
    last = i;
  }
  bool inGap = false;
  for (std::size_t i = first; i <= last && first < played.size(); i += 2) {
    if (played[i] != 0) {
      const auto index = static_cast<std::size_t>(std::lround(played[i] * 4096.0f)) - 1;
      if (index < figures.chunks) ++playedFramesOf[index];
      inGap = false;
      continue;
    }
    ++figures.silentFrames;
    if (!inGap) ++figures.silentGaps;
    inGap = true;
  }
  return playedFramesOf;
}

struct Sdl2AudioOutputTest : ::testing::Test {
  orvessa::test::TempDir folder;
  orvessa::test::DiagLogCapture log;
  orvessa::ManualClock clock;
  Sdl2AudioOutput* output = nullptr;
  std::unique_ptr<BroadcastAudioPlayer> player;

  void TearDown() override {
    player.reset();
    for (const char* name : {"SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE", "AUDIODEV", "ALSA_CONFIG_PATH"}) {
      ::unsetenv(name);
    }
  }

  void makePlayer(const char* driver) {
    ::setenv("SDL_AUDIODRIVER", driver, 1);
    ::setenv("SDL_DISKAUDIOFILE", (folder / "played.raw").c_str(), 1);
    auto sdl = std::make_unique<Sdl2AudioOutput>();
    output = sdl.get();
    player = std::make_unique<BroadcastAudioPlayer>(std::move(sdl), clock);
  }

  // Sends `shape` through the disk driver in real time and measures what was played.
  StreamFigures playStream(const StreamShape& shape) {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", (folder / "stream.raw").c_str(), 1);
    auto recorder = std::make_unique<CompletionTimes>(std::make_unique<Sdl2AudioOutput>());
    CompletionTimes& times = *recorder;
    output = &times.sdl();
    player = std::make_unique<BroadcastAudioPlayer>(std::move(recorder), clock);

    const auto frames = static_cast<std::size_t>(
        std::lround(shape.rate * static_cast<double>(shape.chunkLength.count()) / 1e6));
    StreamFigures figures;
    figures.chunks = static_cast<std::size_t>(shape.length / shape.chunkLength);
    std::vector<Bytes> chunks;
    for (std::size_t i = 0; i < figures.chunks; ++i) {
      std::vector<float> samples(2 * frames);
      for (std::size_t f = 0; f < frames; ++f) {
        samples[2 * f] = markOf(i);
        samples[2 * f + 1] = -markOf(i);
      }
      chunks.push_back(bytesOf(samples));
    }
    // A few chunks ahead, played out before the stream: the device is open and sized for the
    // stream's chunks when it starts, as for a stream that goes on.
    const Bytes leadIn = bytesOf(std::vector<float>(2 * frames, leadInMark));
    for (int i = 0; i < 4; ++i) player->play(leadIn, {shape.rate, 2, 32, true, true});
    EXPECT_TRUE(waitUntilPlayedOut());

    std::vector<SteadyTime> arrivals;
    double queuedFrames = 0;
    auto due = std::chrono::steady_clock::now();
    for (const Bytes& chunk : chunks) {
      std::this_thread::sleep_until(due);
      arrivals.push_back(std::chrono::steady_clock::now());
      figures.senderLateMs = std::max(
          figures.senderLateMs,
          std::chrono::duration<double, std::milli>(arrivals.back() - due).count());
      queuedFrames += static_cast<double>(player->statistics().queuedFrames);
      player->play(chunk, {shape.rate, 2, 32, true, true});
      due += shape.chunkLength;
    }
    // A chunk alone after an underrun waits for a second one: the run shows it as not played.
    (void)waitUntilPlayedOut();
    std::this_thread::sleep_for(50ms);  // the device writes what its last callback took
    figures.callbackFrames = static_cast<std::size_t>(output->deviceCallbackFrames());
    figures.dropped = player->statistics().dropped;
    figures.meanQueuedMs = queuedFrames / static_cast<double>(figures.chunks) / shape.rate * 1000;
    const auto taken = times.times();
    player.reset();  // closes the device, which closes the file
    output = nullptr;

    const std::vector<std::size_t> playedFramesOf =
        findGaps(readFloats(folder / "stream.raw"), figures);
    std::size_t timed = 0;
    std::optional<std::pair<std::size_t, SteadyTime>> firstTaken;
    const double chunkMs = static_cast<double>(shape.chunkLength.count()) / 1000;
    for (std::size_t i = 0; i < figures.chunks; ++i) {
      if (playedFramesOf[i] == 0) ++figures.chunksNotPlayed;
      const auto found = taken.find(markOf(i));
      if (found == taken.end()) continue;
      if (!firstTaken) firstTaken.emplace(i, found->second);
      const double sinceFirstMs =
          std::chrono::duration<double, std::milli>(found->second - firstTaken->second).count();
      figures.deviceBehindMs =
          std::max(figures.deviceBehindMs,
                   sinceFirstMs - static_cast<double>(i - firstTaken->first) * chunkMs);
      const double ms =
          std::chrono::duration<double, std::milli>(found->second - arrivals[i]).count();
      figures.meanLatencyMs += ms;
      figures.maxLatencyMs = std::max(figures.maxLatencyMs, ms);
      ++timed;
    }
    if (timed > 0) figures.meanLatencyMs /= static_cast<double>(timed);
    std::printf(
        "[ stream   ] %.0f Hz, %.1f ms chunks: %zu chunks, %zu frames per callback, %zu silent "
        "gaps (%zu frames), %zu not played, %llu dropped, queued %.1f ms on average, latency "
        "%.1f ms mean / %.1f ms max, sender late by up to %.1f ms, device behind by up to %.1f "
        "ms\n",
        shape.rate, static_cast<double>(shape.chunkLength.count()) / 1000, figures.chunks,
        figures.callbackFrames, figures.silentGaps, figures.silentFrames, figures.chunksNotPlayed,
        static_cast<unsigned long long>(figures.dropped), figures.meanQueuedMs,
        figures.meanLatencyMs, figures.maxLatencyMs, figures.senderLateMs, figures.deviceBehindMs);
    return figures;
  }

  // A run the machine did not keep in time is sent again, five times at most; none when no run
  // kept time. The sender may be late by a chunk (5 ms for shorter ones): the pre-roll covers
  // that much. The device may fall behind by what the waiting limit leaves room for beyond the
  // pre-roll and one callback; further behind, dropping is what the player should do.
  std::optional<StreamFigures> playTimelyStream(const StreamShape& shape) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented, the device thread itself falls behind real time now and then: these runs
    // judge timing, which the sanitizers do not keep.
    return std::nullopt;
#endif
    const double chunkMs = static_cast<double>(shape.chunkLength.count()) / 1000;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const StreamFigures figures = playStream(shape);
      const double callbackMs =
          static_cast<double>(figures.callbackFrames) / shape.rate * 1000;
      const double limitMs = std::max(8 * chunkMs, 8 * callbackMs);
      const double preRollMs = std::max(2 * chunkMs, callbackMs + chunkMs);
      const bool senderInTime = figures.senderLateMs <= std::max(5.0, chunkMs);
      const bool deviceInTime = figures.deviceBehindMs <= limitMs - preRollMs - callbackMs;
      if (senderInTime && deviceInTime) return figures;
    }
    return std::nullopt;
  }

  // Waits until the output's queue has done what the player asked of it so far.
  void settle() {
    // Twice: a task that finds the wish changed posts itself once more.
    for (int round = 0; round < 2; ++round) {
      std::promise<void> reached;
      output->post([&] { reached.set_value(); });
      reached.get_future().wait();
    }
  }

  bool waitUntilPlayedOut() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (player->statistics().inFlight > 0 || player->statistics().pending > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(Sdl2AudioOutputTest, MonoSineAndSixChannelFloatComeOutAsFloatStereo) {
  makePlayer("disk");
  constexpr int frames = 480;
  std::vector<std::int16_t> sine(frames);
  for (int i = 0; i < frames; ++i) {
    // Starts away from zero, so the first played sample marks where the chunk begins.
    const double phase = 2 * M_PI * 440 * i / 48000.0 + 0.8;
    sine[i] = static_cast<std::int16_t>(std::lround(16000 * std::sin(phase)));
  }
  std::vector<float> sixChannels;
  for (int i = 0; i < frames; ++i) {
    const float ramp = 0.25f + static_cast<float>(i) / 2000.0f;
    sixChannels.insert(sixChannels.end(), {ramp, -ramp, 7, 7, 7, 7});
  }
  player->play(bytesOf(sine), {48000, 1, 16, false, true});
  player->play(bytesOf(sixChannels), {48000, 6, 32, true, true});
  ASSERT_TRUE(waitUntilPlayedOut());
  player.reset();  // closes the device, which closes the file

  std::ifstream in(folder / "played.raw", std::ios::binary);
  Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> played(raw.size() / sizeof(float));
  std::memcpy(played.data(), raw.data(), played.size() * sizeof(float));
  const auto start = std::find_if(played.begin(), played.end(), [](float s) { return s != 0; });
  ASSERT_NE(start, played.end());
  const std::size_t at = static_cast<std::size_t>(start - played.begin());
  ASSERT_EQ(at % 2, 0u) << "the chunk starts on a left sample";
  ASSERT_GE(played.size() - at, static_cast<std::size_t>(4 * frames));
  for (int i = 0; i < frames; ++i) {
    const float expected = static_cast<float>(sine[i]) / 32768.0f;
    ASSERT_EQ(played[at + 2 * i], expected) << i;
    ASSERT_EQ(played[at + 2 * i + 1], expected) << i;
  }
  for (int i = 0; i < frames; ++i) {
    const std::size_t j = at + 2 * frames + 2 * i;
    ASSERT_EQ(played[j], sixChannels[6 * i]) << i;
    ASSERT_EQ(played[j + 1], sixChannels[6 * i + 1]) << i;
  }
}

TEST_F(Sdl2AudioOutputTest, PreRollAndTheNinthWaitingChunkDropped) {
  makePlayer("dummy");
  // One second each: none is played out while the test runs.
  const Bytes second = bytesOf(std::vector<std::int16_t>(2 * 48000, 1000));
  player->play(second, {48000, 2, 16, false, true});
  settle();
  auto stats = player->statistics();
  EXPECT_TRUE(stats.isRunning);
  EXPECT_EQ(stats.pending, 1u);
  EXPECT_EQ(stats.inFlight, 0u);
  player->play(second, {48000, 2, 16, false, true});
  EXPECT_EQ(player->statistics().inFlight, 2u);
  for (int i = 0; i < 7; ++i) player->play(second, {48000, 2, 16, false, true});
  stats = player->statistics();
  EXPECT_EQ(stats.received, 8u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.inFlight, 8u);
  EXPECT_TRUE(output->isEngineRunning());
}

TEST_F(Sdl2AudioOutputTest, AnotherRateReopensTheDeviceAndIsLoggedOnce) {
  makePlayer("dummy");
  // Half a second or more each: nothing is played out while the test runs.
  const Bytes pcm = bytesOf(std::vector<std::int16_t>(2 * 24000, 1000));
  player->play(pcm, {48000, 2, 16, false, true});
  settle();
  EXPECT_EQ(output->deviceSampleRate(), 48000);
  player->play(pcm, {24000, 2, 16, false, true});
  player->play(pcm, {24000.5, 2, 16, false, true});
  settle();
  EXPECT_EQ(output->deviceSampleRate(), 24000);
  EXPECT_TRUE(output->isEngineRunning());
  EXPECT_EQ(log.count("音訊引擎動態切換輸入取樣率為 24000Hz"), 1u);
  EXPECT_EQ(player->statistics().inFlight, 2u);
}

TEST_F(Sdl2AudioOutputTest, WithoutAnyAudioDeviceChunksAreDroppedAndTheFailureLogged) {
  makePlayer("no-such-driver");
  const Bytes pcm = bytesOf(std::vector<std::int16_t>(2 * 480, 1000));
  for (int i = 0; i < 20; ++i) player->play(pcm, {48000, 2, 16, false, true});
  settle();
  const auto stats = player->statistics();
  EXPECT_FALSE(stats.isRunning);
  EXPECT_EQ(stats.received, 0u);
  EXPECT_FALSE(output->isEngineRunning());
  EXPECT_EQ(log.count("音訊引擎啟動失敗: Audio target 'no-such-driver' not available"), 1u);
}

TEST_F(Sdl2AudioOutputTest, ShortChunksPlayWithoutGapsOrDrops) {
  // Eight such chunks hold fewer frames than one callback of 1024: sized from the chunk, the
  // callbacks are always filled.
  for (const StreamShape& shape : {StreamShape{8000, 10ms, 500ms}, StreamShape{48000, 2500us, 500ms}}) {
    SCOPED_TRACE(std::to_string(shape.rate) + " Hz");
    const auto figures = playTimelyStream(shape);
    if (!figures) GTEST_SKIP() << "no run kept real time (a busy machine, or a sanitizer build)";
    EXPECT_EQ(figures->silentGaps, 0u);
    EXPECT_EQ(figures->chunksNotPlayed, 0u);
    EXPECT_EQ(figures->dropped, 0u);
  }
}

TEST_F(Sdl2AudioOutputTest, TenMillisecondChunksAt48kHzWaitNoLongerThanBefore) {
  const auto figures = playTimelyStream({48000, 10ms, 500ms});
  if (!figures) GTEST_SKIP() << "no run kept real time (a busy machine, or a sanitizer build)";
  EXPECT_EQ(figures->silentGaps, 0u);
  EXPECT_EQ(figures->dropped, 0u);
  EXPECT_LE(figures->callbackFrames, 1024u);
  // Until now the bound was two chunks of pre-roll and one callback of 1024 frames; a chunk waits
  // for those ahead of it, then for its callback to be played.
  const double callbackMs = static_cast<double>(figures->callbackFrames) / 48.0;
  EXPECT_LE(figures->meanQueuedMs + callbackMs, 20 + 1024 / 48.0);
}

TEST_F(Sdl2AudioOutputTest, SdlLogLinesGoToTheDiagnosticLog) {
  makePlayer("dummy");
  SDL_LogError(SDL_LOG_CATEGORY_AUDIO, "device %d went quiet", 3);
  EXPECT_TRUE(log.mentions("SDL ERROR"));
  EXPECT_TRUE(log.mentions("device 3 went quiet"));
}

TEST_F(Sdl2AudioOutputTest, AFailedStartWritesNothingToStandardError) {
  // ALSA looks at every card while SDL starts it: only where there is none.
  if (std::filesystem::exists("/dev/snd")) GTEST_SKIP() << "this machine has sound devices";
  // ALSA with an empty configuration (no one's own) asked for a device it does not know: it
  // would print why on standard error, several lines for each start.
  const auto configuration = folder / "asound.conf";
  std::ofstream(configuration).close();
  ::setenv("ALSA_CONFIG_PATH", configuration.c_str(), 1);
  ::setenv("AUDIODEV", "orvessa-no-such-device", 1);

  const auto captured = folder / "stderr.txt";
  std::fflush(stderr);
  const int savedStandardError = ::dup(2);
  const int capture = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  ::dup2(capture, 2);
  ::close(capture);
  makePlayer("alsa");
  const Bytes pcm = bytesOf(std::vector<std::int16_t>(2 * 480, 1000));
  for (int i = 0; i < 3; ++i) {
    player->play(pcm, {48000, 2, 16, false, true});
    settle();
  }
  const bool running = player->statistics().isRunning;
  player.reset();
  std::fflush(stderr);
  ::dup2(savedStandardError, 2);
  ::close(savedStandardError);

  EXPECT_FALSE(running);
  std::ifstream in(captured);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "");
  // The player's one line says why, once.
  const auto lines = log.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.rfind("音訊引擎啟動失敗: ALSA: ", 0) == 0;
                          }),
            1);
}

}  // namespace
