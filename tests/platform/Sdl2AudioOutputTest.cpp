// The broadcast audio player on SDL2's own test drivers: "disk" writes what the device would play
// to a file, "dummy" consumes it in real time and plays nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
using orvessa::BroadcastAudioPlayer;
using orvessa::Bytes;
using orvessa::Sdl2AudioOutput;

template <typename Sample>
Bytes bytesOf(const std::vector<Sample>& samples) {
  Bytes out(samples.size() * sizeof(Sample));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

struct Sdl2AudioOutputTest : ::testing::Test {
  orvessa::test::TempDir folder;
  orvessa::test::DiagLogCapture log;
  orvessa::ManualClock clock;
  Sdl2AudioOutput* output = nullptr;
  std::unique_ptr<BroadcastAudioPlayer> player;

  void TearDown() override {
    player.reset();
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("SDL_DISKAUDIOFILE");
  }

  void makePlayer(const char* driver) {
    ::setenv("SDL_AUDIODRIVER", driver, 1);
    ::setenv("SDL_DISKAUDIOFILE", (folder / "played.raw").c_str(), 1);
    auto sdl = std::make_unique<Sdl2AudioOutput>();
    output = sdl.get();
    player = std::make_unique<BroadcastAudioPlayer>(std::move(sdl), clock);
  }

  bool waitUntilPlayedOut() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (player->statistics().inFlight > 0) {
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
  // A second or more each: nothing is played out while the test runs.
  const Bytes pcm = bytesOf(std::vector<std::int16_t>(2 * 48000, 1000));
  player->play(pcm, {48000, 2, 16, false, true});
  EXPECT_EQ(output->deviceSampleRate(), 48000);
  player->play(pcm, {24000, 2, 16, false, true});
  player->play(pcm, {24000.5, 2, 16, false, true});
  EXPECT_EQ(output->deviceSampleRate(), 24000);
  EXPECT_TRUE(output->isEngineRunning());
  EXPECT_EQ(log.count("音訊引擎動態切換輸入取樣率為 24000Hz"), 1u);
  EXPECT_EQ(player->statistics().inFlight, 2u);
}

TEST_F(Sdl2AudioOutputTest, WithoutAnyAudioDeviceChunksAreDroppedAndTheFailureLogged) {
  makePlayer("no-such-driver");
  const Bytes pcm = bytesOf(std::vector<std::int16_t>(2 * 480, 1000));
  for (int i = 0; i < 20; ++i) player->play(pcm, {48000, 2, 16, false, true});
  const auto stats = player->statistics();
  EXPECT_FALSE(stats.isRunning);
  EXPECT_EQ(stats.received, 0u);
  EXPECT_FALSE(output->isEngineRunning());
  EXPECT_EQ(log.count("音訊引擎啟動失敗: Audio target 'no-such-driver' not available"), 1u);
}

}  // namespace
