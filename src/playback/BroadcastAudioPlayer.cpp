#include "playback/BroadcastAudioPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "control/DiagLog.h"

namespace orvessa {
namespace {

std::string wholeHertz(double rate) { return std::to_string(std::llround(rate)); }

double sanitisedRate(double rate) {
  if (!std::isfinite(rate)) return BroadcastAudioPlayer::defaultSampleRate;
  if (rate <= BroadcastAudioPlayer::minSampleRate) return BroadcastAudioPlayer::minSampleRate;
  if (rate > BroadcastAudioPlayer::maxSampleRate) return BroadcastAudioPlayer::maxSampleRate;
  return rate;
}

template <typename Sample>
Sample load(const std::uint8_t* bytes) {
  Sample value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0f; }

std::size_t bytesPerFrame(std::uint32_t channels, std::uint8_t bits) {
  const std::size_t layoutChannels = channels <= 1 ? 1 : channels;
  const std::size_t bytesPerSample = bits >= 16 ? bits / 8u : 1u;
  return layoutChannels * bytesPerSample;
}

// Whole frames only: a trailing partial frame is ignored.
std::size_t framesIn(ByteView pcm, std::uint32_t channels, std::uint8_t bits) {
  return pcm.size() / bytesPerFrame(channels, bits);
}

}  // namespace

class BroadcastAudioPlayer::Locked {
 public:
  explicit Locked(const BroadcastAudioPlayer& player)
      : player_(const_cast<BroadcastAudioPlayer&>(player)), guard_(player.lock_) {
    ++player_.lockDepth_;
  }
  ~Locked() {
    std::vector<std::string> lines;
    std::optional<std::optional<std::string>> problem;
    std::function<void(const std::optional<std::string>&)> onProblem;
    if (--player_.lockDepth_ == 0) {
      lines.swap(player_.deferredLogLines_);
      problem.swap(player_.deferredProblem_);
      if (problem) onProblem = player_.onDeviceProblemChanged;
    }
    guard_.unlock();
    for (const auto& line : lines) DiagLog::log(line);
    if (problem && onProblem) onProblem(*problem);
  }

 private:
  BroadcastAudioPlayer& player_;
  std::unique_lock<std::recursive_mutex> guard_;
};

BroadcastAudioPlayer::BroadcastAudioPlayer(std::unique_ptr<AudioOutput> output,
                                           const Clock& clock)
    : clock_(clock), output_(*output), ownedOutput_(std::move(output)) {
  output_.onConfigurationChange = [this] { routeChanged(); };
}

BroadcastAudioPlayer::~BroadcastAudioPlayer() {
  output_.stopPlayer();
  // Ends the output's queue (a task running on it finishes first, with the state above intact)
  // and closes its device: no completion, device change or device work runs after this line.
  ownedOutput_.reset();
}

void BroadcastAudioPlayer::logLocked(std::string line) {
  deferredLogLines_.push_back(std::move(line));
}

void BroadcastAudioPlayer::noteDeviceProblemLocked(const std::optional<std::string>& problem) {
  if (problem == reportedProblem_) return;
  reportedProblem_ = problem;
  deferredProblem_ = problem;
}

void BroadcastAudioPlayer::forgetQueuesLocked() {
  ++session_;
  isPrimed_ = false;
  pending_.clear();
  inFlight_.clear();
  queuedFrames_ = 0;
}

void BroadcastAudioPlayer::countDroppedLocked(std::uint64_t count) {
  droppedCount_ += count;
  if (!engineRunning_) droppedWhileStarting_ += count;
}

// Start and stop.

void BroadcastAudioPlayer::start() {
  Locked locked(*this);
  lastExplicitStopTime_.reset();
  if (wantRunning_) return;
  wantRunning_ = true;
  forgetQueuesLocked();
  receivedWhileStarting_ = 0;
  droppedWhileStarting_ = 0;
  wishChangedLocked();
}

void BroadcastAudioPlayer::stop() {
  Locked locked(*this);
  lastExplicitStopTime_ = clock_.monotonicNow();
  if (!wantRunning_ && !engineRunning_) return;
  wantRunning_ = false;
  forgetQueuesLocked();
  lastSequenceNumber_.reset();
  // Silent at once; the device closes on the output's queue.
  output_.stopPlayer();
  wishChangedLocked();
}

bool BroadcastAudioPlayer::ensureAutoStartedIfAllowed() {
  Locked locked(*this);
  return ensureAutoStartedFor(activeSampleRate_, framesPerChunk_);
}

bool BroadcastAudioPlayer::ensureAutoStartedFor(double sampleRate, std::size_t framesPerChunk) {
  Locked locked(*this);
  if (wantRunning_) return true;
  // Packets still in flight after a teacher's stop must not restart playback.
  if (lastExplicitStopTime_ &&
      clock_.monotonicNow() - *lastExplicitStopTime_ < autoStartBlockAfterStop) {
    return false;
  }
  // Opened for the chunk that starts it: no second open at its rate or for its length.
  activeSampleRate_ = sampleRate;
  framesPerChunk_ = framesPerChunk;
  start();
  return wantRunning_;
}

// Chunks.

void BroadcastAudioPlayer::play(ByteView pcm, const AudioFormatInfo& format) {
  if (pcm.empty()) return;
  if (!ensureAutoStartedFor(sanitisedRate(format.sampleRate),
                            framesIn(pcm, format.channels, format.bits))) {
    return;
  }
  enqueue(pcm, format.sampleRate, format.channels, format.bits, format.isFloat,
          format.interleaved);
}

void BroadcastAudioPlayer::playAirPlay(const AirPlayAudioPacket& packet) {
  if (packet.pcm.empty()) return;
  if (!ensureAutoStartedFor(sanitisedRate(packet.sampleRate),
                            framesIn(packet.pcm, packet.channels, packet.bits))) {
    return;
  }
  {
    Locked locked(*this);
    if (lastSequenceNumber_) {
      const auto distance =
          static_cast<std::uint16_t>(packet.sequenceNumber - *lastSequenceNumber_);
      // 0 and 1 are a duplicate and the next packet; 30000 and more a reordered or restarted
      // stream. Only a plain gap counts its missing packets.
      if (distance >= 2 && distance <= 29999) countDroppedLocked(distance - 1u);
    }
    lastSequenceNumber_ = packet.sequenceNumber;
  }
  enqueue(packet.pcm, packet.sampleRate, packet.channels, packet.bits, packet.isFloat,
          packet.isInterleaved);
}

std::optional<StereoPCMBuffer> BroadcastAudioPlayer::convert(ByteView pcm, std::uint32_t channels,
                                                             std::uint8_t bits, bool isFloat,
                                                             bool interleaved) {
  const std::size_t layoutChannels = channels <= 1 ? 1 : channels;
  const std::size_t bytesPerSample = bits >= 16 ? bits / 8u : 1u;
  const std::size_t bytesPerFrame = layoutChannels * bytesPerSample;
  if (pcm.size() < bytesPerFrame) return std::nullopt;
  const std::size_t frames = pcm.size() / bytesPerFrame;  // a trailing partial frame is ignored

  StereoPCMBuffer buffer;
  buffer.left.assign(frames, 0.0f);
  buffer.right.assign(frames, 0.0f);

  // Where sample `i` of channel `c` starts, in either layout.
  auto at = [&](std::size_t i, std::size_t c) {
    const std::size_t index = interleaved ? i * layoutChannels + c : c * frames + i;
    return pcm.data() + index * bytesPerSample;
  };
  const std::size_t rightChannel = layoutChannels >= 2 ? 1 : 0;
  if (isFloat && bits == 32) {
    for (std::size_t i = 0; i < frames; ++i) {
      buffer.left[i] = finiteOrZero(load<float>(at(i, 0)));
      buffer.right[i] = finiteOrZero(load<float>(at(i, rightChannel)));
    }
  } else if (!isFloat && bits == 16) {
    constexpr float scale = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < frames; ++i) {
      buffer.left[i] = static_cast<float>(load<std::int16_t>(at(i, 0))) * scale;
      buffer.right[i] = static_cast<float>(load<std::int16_t>(at(i, rightChannel))) * scale;
    }
  }
  return buffer;
}

bool BroadcastAudioPlayer::switchAllowedLocked() {
  const auto now = clock_.monotonicNow();
  const std::chrono::nanoseconds full = rateSwitchBurst * rateSwitchInterval;
  if (rateSwitchBudgetAt_) rateSwitchBudget_ = std::min(full, rateSwitchBudget_ + (now - *rateSwitchBudgetAt_));
  rateSwitchBudgetAt_ = now;
  // A sender quiet long enough to save up every switch again starts afresh, log line included.
  if (rateSwitchBudget_ == full) rateFlipsLogged_ = false;
  if (rateSwitchBudget_ < rateSwitchInterval) return false;
  rateSwitchBudget_ -= rateSwitchInterval;
  return true;
}

void BroadcastAudioPlayer::switchSampleRateLocked(double sampleRate, std::size_t framesPerChunk) {
  output_.stopPlayer();
  forgetQueuesLocked();
  activeSampleRate_ = sampleRate;
  framesPerChunk_ = framesPerChunk;
  wishChangedLocked();
  // A sender that keeps changing the rate has had its one line.
  if (!rateFlipsLogged_) {
    logLocked("音訊引擎動態切換輸入取樣率為 " + wholeHertz(sampleRate) + "Hz");
  }
}

bool BroadcastAudioPlayer::acceptRateLocked(double sampleRate, std::size_t framesPerChunk) {
  if (std::abs(sampleRate - activeSampleRate_) <= sampleRateSwitchThreshold) return true;
  if (switchAllowedLocked()) {
    switchSampleRateLocked(sampleRate, framesPerChunk);
    return true;
  }
  countDroppedLocked(1);
  if (!rateFlipsLogged_) {
    rateFlipsLogged_ = true;
    logLocked("音訊取樣率切換過於頻繁（每秒最多一次），其他取樣率的音訊塊將丟棄，目前為 " +
              wholeHertz(activeSampleRate_) + "Hz");
  }
  return false;
}

bool BroadcastAudioPlayer::deviceReadyLocked() const {
  return engineRunning_ && carriedOutGeneration_ == wishGeneration_;
}

bool BroadcastAudioPlayer::preRollReadyLocked() const {
  if (pending_.size() < static_cast<std::size_t>(preRollChunks)) return false;
  // The first callback after the start takes a whole callback's worth; one chunk more covers the
  // next chunk arriving a little late.
  std::size_t frames = 0;
  for (const auto& chunk : pending_) frames += chunk.frames;
  return frames >= framesPerCallback_ + pending_.back().frames;
}

bool BroadcastAudioPlayer::hasRoomLocked(std::size_t frames) const {
  // Counts every chunk not yet played, waiting for the pre-roll or scheduled: that is the delay
  // the limit keeps short. Eight callbacks' worth keeps room for a full callback and the pre-roll
  // when eight chunks are shorter than that.
  if (pending_.size() + inFlight_.size() < maxPendingChunks) return true;
  return queuedFrames_ + frames <= maxPendingChunks * framesPerCallback_;
}

void BroadcastAudioPlayer::enqueue(ByteView pcm, double sampleRate, std::uint32_t channels,
                                   std::uint8_t bits, bool isFloat, bool interleaved) {
  const std::size_t frames = framesIn(pcm, channels, bits);
  if (frames == 0) return;
  const double rate = sanitisedRate(sampleRate);

  std::uint64_t session = 0;
  {
    Locked locked(*this);
    if (!wantRunning_) return;
    // Before the conversion: a sixteen-megabyte chunk of 8-bit mono is a gigabyte of float stereo
    // in eight of them.
    if (static_cast<double>(frames) > rate * static_cast<double>(maxChunkDuration.count())) {
      countDroppedLocked(1);
      if (!longChunkLogged_) {
        longChunkLogged_ = true;
        logLocked("音訊塊過長（" + std::to_string(frames) + " 幀，" + wholeHertz(rate) +
                  "Hz，超過 1 秒），已丟棄");
      }
      return;
    }
    if (!acceptRateLocked(rate, frames)) return;
    session = session_;
  }

  // The conversion runs outside the lock: it is the one per-sample loop here.
  std::shared_ptr<const StereoPCMBuffer> buffer;
  try {
    auto converted = convert(pcm, channels, bits, isFloat, interleaved);
    if (!converted) return;
    buffer = std::make_shared<const StereoPCMBuffer>(std::move(*converted));
  } catch (const std::bad_alloc&) {
    Locked locked(*this);
    countDroppedLocked(1);
    return;
  }

  Locked locked(*this);
  if (!wantRunning_) return;  // stopped meanwhile
  // Converted for a session a stop or a switch has ended, or with no room: lost.
  if (session != session_ || !hasRoomLocked(frames)) {
    countDroppedLocked(1);
    return;
  }
  pending_.push_back({std::move(buffer), frames});
  queuedFrames_ += frames;
  ++receivedCount_;
  if (!engineRunning_) ++receivedWhileStarting_;
  noteStatisticsLocked();
  scheduleReadyLocked();
}

void BroadcastAudioPlayer::noteStatisticsLocked() {
  const double now = clock_.secondsSinceReferenceDate();
  if (now - lastStatLogAt_ <= static_cast<double>(statisticsInterval.count())) return;
  lastStatLogAt_ = now;
  logLocked("音訊播放狀態: 收到=" + std::to_string(receivedCount_) +
            " 遺漏=" + std::to_string(droppedCount_) + " 待播=" + std::to_string(pending_.size()) +
            " 在飛=" + std::to_string(inFlight_.size()));
}

void BroadcastAudioPlayer::scheduleReadyLocked() {
  // Chunks that come while the device gets ready (or changes rate) wait with the pre-roll.
  if (!deviceReadyLocked()) return;
  if (!isPrimed_) {
    if (!preRollReadyLocked()) return;
    isPrimed_ = true;
  }
  while (!pending_.empty()) {
    auto next = std::move(pending_.front());
    pending_.pop_front();
    scheduleLocked(std::move(next));
  }
}

void BroadcastAudioPlayer::scheduleLocked(PendingChunk chunk) {
  const std::uint64_t session = session_;
  const std::uint64_t sequence = nextSequence_++;
  inFlight_.push_back({sequence, chunk.frames});
  output_.scheduleBuffer(std::move(chunk.buffer),
                         [this, session, sequence] { bufferPlayed(session, sequence); });
  if (!output_.isPlayerPlaying()) output_.startPlayer();
}

void BroadcastAudioPlayer::bufferPlayed(std::uint64_t session, std::uint64_t sequence) {
  Locked locked(*this);
  // A buffer forgotten by a stop, a rate switch or a route change belongs to no count any more.
  if (session != session_) return;
  const auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                               [&](const auto& entry) { return entry.sequence == sequence; });
  if (it == inFlight_.end()) return;
  queuedFrames_ -= it->frames;
  inFlight_.erase(it);
  // After an underrun playback waits for the pre-roll again.
  if (inFlight_.empty()) isPrimed_ = false;
}

// Device work.

void BroadcastAudioPlayer::wishChangedLocked() {
  ++wishGeneration_;
  framesPerCallback_ = output_.framesPerCallback(activeSampleRate_, framesPerChunk_);
  if (deviceWorkPosted_) return;  // the task posted carries out the latest wish
  deviceWorkPosted_ = true;
  output_.post([this] { carryOutWishes(); });
}

// On the output's queue: one wish at a time, the lock released while the device works.
void BroadcastAudioPlayer::carryOutWishes() {
  DeviceWish wish;
  {
    Locked locked(*this);
    if (carriedOutGeneration_ == wishGeneration_) {
      deviceWorkPosted_ = false;
      return;
    }
    wish = {wishGeneration_, wantRunning_, engineRunning_, activeSampleRate_, framesPerChunk_};
  }
  const DeviceOutcome outcome = carryOut(wish);
  Locked locked(*this);
  settleLocked(wish, outcome);
  if (carriedOutGeneration_ == wishGeneration_) {
    deviceWorkPosted_ = false;
    return;
  }
  // Wished otherwise meanwhile: again, behind the completions waiting on the queue.
  output_.post([this] { carryOutWishes(); });
}

BroadcastAudioPlayer::DeviceOutcome BroadcastAudioPlayer::carryOut(const DeviceWish& wish) {
  if (!wish.running) {
    if (wish.engineRunning) output_.stopEngine();
    return {};
  }
  output_.connectPlayer(wish.sampleRate, wish.framesPerChunk);
  if (!output_.isEngineRunning()) {
    if (auto error = output_.startEngine()) return {false, std::move(error)};
  }
  return {true, std::nullopt};
}

void BroadcastAudioPlayer::settleLocked(const DeviceWish& wish, const DeviceOutcome& outcome) {
  const bool wasRunning = engineRunning_;
  engineRunning_ = outcome.running;
  carriedOutGeneration_ = wish.generation;
  if (outcome.error) {
    if (lastStartFailure_ != outcome.error) logLocked("音訊引擎啟動失敗: " + *outcome.error);
    lastStartFailure_ = outcome.error;
    noteDeviceProblemLocked(outcome.error);
  } else if (outcome.running && !wasRunning) {
    lastStartFailure_.reset();
    noteDeviceProblemLocked(std::nullopt);
    logLocked("音訊引擎啟動成功（" + wholeHertz(wish.sampleRate) + "Hz Stereo）");
  } else if (!outcome.running && wasRunning) {
    logLocked("音訊引擎已停止");
  }
  if (wish.generation != wishGeneration_) return;  // a newer wish follows
  if (outcome.running) {
    receivedWhileStarting_ = 0;
    droppedWhileStarting_ = 0;
    scheduleReadyLocked();
  } else if (wantRunning_) {
    // Could not start: the next chunk tries again. What came meanwhile never played.
    wantRunning_ = false;
    if (wasRunning) countDroppedLocked(pending_.size());
    receivedCount_ -= receivedWhileStarting_;
    droppedCount_ -= droppedWhileStarting_;
    receivedWhileStarting_ = 0;
    droppedWhileStarting_ = 0;
    forgetQueuesLocked();
  }
}

// On the output's queue: the device has stopped; bring it back now where it should play.
void BroadcastAudioPlayer::routeChanged() {
  DeviceWish wish;
  {
    Locked locked(*this);
    forgetQueuesLocked();
    engineRunning_ = false;
    ++wishGeneration_;
    wish = {wishGeneration_, wantRunning_, false, activeSampleRate_, framesPerChunk_};
    if (!wantRunning_) {
      carriedOutGeneration_ = wishGeneration_;
      return;
    }
  }
  const DeviceOutcome outcome = carryOut(wish);
  Locked locked(*this);
  engineRunning_ = outcome.running;
  carriedOutGeneration_ = wish.generation;
  if (outcome.error) {
    if (wish.generation == wishGeneration_) wantRunning_ = false;
    logLocked("音訊路由變更後重啟失敗: " + *outcome.error);
    noteDeviceProblemLocked(outcome.error);
  } else {
    noteDeviceProblemLocked(std::nullopt);
    logLocked("音訊輸出路由變更，已自動重連音訊引擎（" + wholeHertz(wish.sampleRate) +
              "Hz Stereo）");
    scheduleReadyLocked();
  }
  // Wished otherwise meanwhile, and no task of the wishes waits: one now.
  if (carriedOutGeneration_ != wishGeneration_ && !deviceWorkPosted_) {
    deviceWorkPosted_ = true;
    output_.post([this] { carryOutWishes(); });
  }
}

BroadcastAudioPlayer::Statistics BroadcastAudioPlayer::statistics() const {
  Locked locked(*this);
  return Statistics{receivedCount_,     droppedCount_,      pending_.size(), inFlight_.size(),
                    queuedFrames_,     activeSampleRate_, framesPerCallback_,
                    wantRunning_ && engineRunning_, isPrimed_};
}

}  // namespace orvessa
