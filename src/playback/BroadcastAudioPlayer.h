#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
// stereo and played in order on one output. Latency stays low: the output's device takes its
// frames in callbacks sized from the length of the chunk that (re)connected it
// (`AudioOutput::framesPerCallback`), playback starts once two chunks and at least one callback's
// worth plus a chunk are ready (the pre-roll), and at most eight chunks wait to be played, or
// eight callbacks' worth when those hold more; newer chunks are dropped rather than letting the
// delay grow. So the delay stays near the pre-roll plus one device callback, whatever the chunk
// length. A chunk that starts playback connects the output at its rate and length; a chunk at
// another rate reconnects the output at that rate instead of resampling (a chunk of another
// length alone does not: the pre-roll and the limit follow the callbacks there are). A change of
// output devices restarts the output, and a statistics line reaches the diagnostic log every few
// seconds. After `stop()` chunks still in flight do not restart playback for 0.35 s.
//
// What a peer can send costs it, not the student: a chunk longer than a second is dropped and
// counted, and a sender that keeps changing the rate gets three switches at once and one more a
// second; chunks at another rate beyond that are dropped and counted, with one log line for the
// lot.
//
// Every buffer handed to the output is known by the session it was scheduled in (a stop, a rate
// switch or a route change starts a new one) and its sequence number there, so a late completion
// of a forgotten buffer never counts against a newer one.
//
// Threads: chunks arrive on link and multicast threads, start and stop on the command queue;
// every call returns at once. What the device must do (open, close, change rate) is only noted
// there: the work runs on the output's own queue (`AudioOutput::post`), at most one task at a
// time, which carries out the latest wish, so a storm of starts and stops costs a few device
// operations in all. Chunks that arrive while the device gets ready wait with the pre-roll; should
// it fail to start, they count for nothing (a machine without sound counts no chunk). Completions and device changes run on the output's queue too. One recursive mutex guards the
// state (recursive because the auto-start runs `start()` while holding it); it is never held
// while a line is logged nor across a device operation.
class BroadcastAudioPlayer {
 public:
  static constexpr int preRollChunks = 2;
  // The waiting limit: this many chunks, or this many device callbacks' worth of frames when that
  // is more.
  static constexpr std::size_t maxPendingChunks = 8;
  static constexpr std::chrono::milliseconds autoStartBlockAfterStop{350};
  static constexpr std::chrono::seconds statisticsInterval{3};
  static constexpr double defaultSampleRate = 48000;
  static constexpr double minSampleRate = 8000;
  static constexpr double maxSampleRate = 192000;
  // Rates closer than this to the current one do not reconnect the output.
  static constexpr double sampleRateSwitchThreshold = 1;
  // Longer chunks are dropped: no sender needs them, and each would hold megabytes.
  static constexpr std::chrono::seconds maxChunkDuration{1};
  // Rate switches: this many at once, then one more per interval.
  static constexpr int rateSwitchBurst = 3;
  static constexpr std::chrono::seconds rateSwitchInterval{1};

  // `clock` gives the host media clock (stop time) and wall time (statistics); it must outlive
  // the player.
  BroadcastAudioPlayer(std::unique_ptr<AudioOutput> output, const Clock& clock);
  ~BroadcastAudioPlayer();
  BroadcastAudioPlayer(const BroadcastAudioPlayer&) = delete;
  BroadcastAudioPlayer& operator=(const BroadcastAudioPlayer&) = delete;

  // The device could not be started (with the error's text), or it plays again after such a
  // failure (none). Once per change, not for every chunk that tries again; on the output's queue,
  // never while the player's lock is held. Installed by the owner before the first start.
  std::function<void(const std::optional<std::string>& problem)> onDeviceProblemChanged;

  // Both return at once; the output's queue opens or closes the device.
  void start();
  void stop();
  // Starts if not started, unless a stop happened less than 0.35 s ago; whether it is started
  // (the device may still be getting ready).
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
    // Frames of the chunks waiting or scheduled: the delay ahead of the next chunk.
    std::size_t queuedFrames = 0;
    double activeSampleRate = 0;
    // Frames the output's device takes per callback as connected now; 0 when not known.
    std::size_t framesPerCallback = 0;
    // Started, and the device plays.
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

  struct PendingChunk {
    std::shared_ptr<const StereoPCMBuffer> buffer;
    std::size_t frames = 0;
  };
  // A buffer handed to the output, known by its sequence number in the current session.
  struct InFlightChunk {
    std::uint64_t sequence = 0;
    std::size_t frames = 0;
  };
  // What the device should be, as one generation of wishes; and what came of carrying it out.
  struct DeviceWish {
    std::uint64_t generation = 0;
    bool running = false;
    bool engineRunning = false;  // as things stand
    double sampleRate = 0;
    std::size_t framesPerChunk = 0;
  };
  struct DeviceOutcome {
    bool running = false;
    std::optional<std::string> error;
  };

  void enqueue(ByteView pcm, double sampleRate, std::uint32_t channels, std::uint8_t bits,
               bool isFloat, bool interleaved);
  // Whether a chunk at `sampleRate` may be played now, switching the rate when it differs.
  bool acceptRateLocked(double sampleRate, std::size_t framesPerChunk);
  bool switchAllowedLocked();
  void switchSampleRateLocked(double sampleRate, std::size_t framesPerChunk);
  // Starts for a chunk of `framesPerChunk` frames at `sampleRate` unless a stop was too recent;
  // whether it is started.
  bool ensureAutoStartedFor(double sampleRate, std::size_t framesPerChunk);
  void noteStatisticsLocked();
  void scheduleReadyLocked();
  void scheduleLocked(PendingChunk chunk);
  bool deviceReadyLocked() const;
  bool preRollReadyLocked() const;
  bool hasRoomLocked(std::size_t frames) const;
  void countDroppedLocked(std::uint64_t count);
  void bufferPlayed(std::uint64_t session, std::uint64_t sequence);
  void forgetQueuesLocked();
  void logLocked(std::string line);
  // Notes the device's problem (none: it plays); the owner hears of a change once unlocked.
  void noteDeviceProblemLocked(const std::optional<std::string>& problem);

  // Device work. The wish changes on any thread; the output's queue carries it out.
  void wishChangedLocked();
  void carryOutWishes();
  DeviceOutcome carryOut(const DeviceWish& wish);
  void settleLocked(const DeviceWish& wish, const DeviceOutcome& outcome);
  void routeChanged();

  const Clock& clock_;
  // The output, for tasks that run while the player ends (`ownedOutput_` is then empty).
  AudioOutput& output_;

  mutable std::recursive_mutex lock_;
  int lockDepth_ = 0;
  std::vector<std::string> deferredLogLines_;
  // A change of the device's problem not yet told to the owner.
  std::optional<std::optional<std::string>> deferredProblem_;
  std::optional<std::string> reportedProblem_;

  // The wish: started or not, at which rate, for chunks of which length (0: not known).
  bool wantRunning_ = false;
  double activeSampleRate_ = defaultSampleRate;
  std::size_t framesPerChunk_ = 0;
  std::size_t framesPerCallback_ = 0;  // the output's callbacks for that rate and length
  std::uint64_t wishGeneration_ = 0;
  // What the output's queue last carried out, and whether a task of it is posted.
  std::uint64_t carriedOutGeneration_ = 0;
  bool engineRunning_ = false;
  bool deviceWorkPosted_ = false;

  bool isPrimed_ = false;
  std::optional<std::chrono::nanoseconds> lastExplicitStopTime_;  // none: long ago
  // Every stop, rate switch and route change starts a new session; completions of buffers
  // scheduled in an older one count for nothing.
  std::uint64_t session_ = 0;
  std::uint64_t nextSequence_ = 0;
  std::deque<PendingChunk> pending_;
  std::deque<InFlightChunk> inFlight_;  // oldest first
  std::size_t queuedFrames_ = 0;        // in `pending_` and `inFlight_`
  std::optional<std::uint16_t> lastSequenceNumber_;
  std::uint64_t receivedCount_ = 0;
  std::uint64_t droppedCount_ = 0;
  // Counted while the engine was starting: a start that fails takes them back, so a machine
  // without sound counts nothing.
  std::uint64_t receivedWhileStarting_ = 0;
  std::uint64_t droppedWhileStarting_ = 0;
  double lastStatLogAt_ = 0;
  // The start failure last logged: a machine without sound does not log it again for every chunk.
  std::optional<std::string> lastStartFailure_;
  // Rate switches left, in time: `rateSwitchInterval` buys one, `rateSwitchBurst` of them at most.
  std::chrono::nanoseconds rateSwitchBudget_ = rateSwitchBurst * rateSwitchInterval;
  std::optional<std::chrono::nanoseconds> rateSwitchBudgetAt_;
  bool rateFlipsLogged_ = false;
  bool longChunkLogged_ = false;

  // Last, so it goes first: its queue, which runs completions and device work, ends before the
  // state above.
  std::unique_ptr<AudioOutput> ownedOutput_;
};

}  // namespace orvessa
