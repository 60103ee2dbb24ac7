#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packets/AirPlayAudioPacket.h"
#include "packets/AudioFormatInfo.h"
#include "packets/Bytes.h"
#include "playback/AudioOutput.h"
#include "playback/StereoPCMBuffer.h"
#include "runtime/Clock.h"

namespace orvessa {

// Plays the teacher's broadcast sound. Chunks of raw PCM in the sender's format (16-bit integer
// or 32-bit float, any channel count, interleaved or planar, any rate) are converted to float
// stereo and played in order on one output. Latency stays low: playback starts once two chunks
// are ready, and at most eight chunks wait to be played; newer chunks are dropped rather than
// letting the delay grow. A chunk at another rate reconnects the output at that rate instead of
// resampling, a change of output devices restarts the output, and a statistics line reaches the
// diagnostic log every few seconds. After `stop()` chunks still in flight do not restart playback
// for 0.35 s.
//
// Threads: chunks arrive on link and multicast threads, start and stop on the command queue,
// completions and device changes on the output's thread. One recursive mutex guards everything
// (recursive because the auto-start runs `start()` while holding it); it is never held while a
// line is logged, and `stop()` releases it while the output stops.
class BroadcastAudioPlayer {
 public:
  static constexpr int preRollChunks = 2;
  static constexpr std::size_t maxPendingChunks = 8;
  static constexpr std::chrono::milliseconds autoStartBlockAfterStop{350};
  static constexpr std::chrono::seconds statisticsInterval{3};
  static constexpr double defaultSampleRate = 48000;
  static constexpr double minSampleRate = 8000;
  static constexpr double maxSampleRate = 192000;
  // Rates closer than this to the current one do not reconnect the output.
  static constexpr double sampleRateSwitchThreshold = 1;

  // `clock` gives the host media clock (stop time) and wall time (statistics); it must outlive
  // the player.
  BroadcastAudioPlayer(std::unique_ptr<AudioOutput> output, const Clock& clock);
  ~BroadcastAudioPlayer();
  BroadcastAudioPlayer(const BroadcastAudioPlayer&) = delete;
  BroadcastAudioPlayer& operator=(const BroadcastAudioPlayer&) = delete;

  void start();
  void stop();
  // Starts if not running, unless a stop happened less than 0.35 s ago; whether it runs now.
  bool ensureAutoStartedIfAllowed();

  // One "FZAU" chunk.
  void play(ByteView pcm, const AudioFormatInfo& format);
  // The PCM of one "APAU" packet; gaps in its sequence numbers count as dropped chunks.
  void playAirPlay(const AirPlayAudioPacket& packet);

  struct Statistics {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::size_t pending = 0;
    std::size_t inFlight = 0;
    double activeSampleRate = 0;
    bool isRunning = false;
    bool isPrimed = false;
  };
  Statistics statistics() const;

  // The float stereo form of one chunk; an unsupported sample format gives silence of the same
  // length. None when the chunk holds less than one frame.
  static std::optional<StereoPCMBuffer> convert(ByteView pcm, std::uint32_t channels,
                                                std::uint8_t bits, bool isFloat, bool interleaved);

 private:
  // Holds `lock_`; the outermost scope logs the lines gathered under it after unlocking.
  class Locked;

  void enqueue(ByteView pcm, double sampleRate, std::uint32_t channels, std::uint8_t bits,
               bool isFloat, bool interleaved);
  void scheduleLocked(const std::shared_ptr<const StereoPCMBuffer>& buffer);
  void bufferPlayed(const StereoPCMBuffer* buffer);
  void routeChanged();
  void switchSampleRateLocked(double sampleRate);
  void forgetQueuesLocked();
  void logLocked(std::string line);

  const Clock& clock_;

  mutable std::recursive_mutex lock_;
  int lockDepth_ = 0;
  std::vector<std::string> deferredLogLines_;

  double activeSampleRate_ = defaultSampleRate;
  bool isRunning_ = false;
  bool isPrimed_ = false;
  int queuedBuffers_ = 0;
  std::optional<std::chrono::nanoseconds> lastExplicitStopTime_;  // none: long ago
  std::deque<std::shared_ptr<const StereoPCMBuffer>> pending_;
  std::vector<std::shared_ptr<const StereoPCMBuffer>> inFlight_;
  std::optional<std::uint16_t> lastSequenceNumber_;
  std::uint64_t receivedCount_ = 0;
  std::uint64_t droppedCount_ = 0;
  double lastStatLogAt_ = 0;
  // The start failure last logged: a machine without sound does not log it again for every chunk.
  std::optional<std::string> lastStartFailure_;

  // Last, so it goes first: its thread, which runs completions, ends before the state above.
  std::unique_ptr<AudioOutput> output_;
};

}  // namespace orvessa
