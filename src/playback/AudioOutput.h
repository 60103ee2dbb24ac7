#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "playback/StereoPCMBuffer.h"

namespace orvessa {

// The output graph the broadcast audio player drives: an engine (the device that plays) and one
// player on it that plays scheduled buffers of float stereo in order, calling back once per
// buffer. The Linux implementation is SDL2 (platform/linux/Sdl2AudioOutput); tests use a fake.
//
// Queues: the output has a serial queue of its own (`post`) on a thread of its own, never a
// worker of the pool that runs the links nor the main queue. Opening, closing or reconfiguring a
// device may block (and joins the device's thread): the device operations below are called only
// from tasks on that queue. The player operations are cheap and may be called from any thread.
// Completions and configuration changes run on the output's queue too, never from inside one of
// these calls, so a caller may hold its own lock across a player operation.
class AudioOutput {
 public:
  using Completion = std::function<void()>;
  using Task = std::function<void()>;

  virtual ~AudioOutput() = default;

  // Runs `task` on the output's queue after every task posted before it, never inside this call.
  // Destroying the output lets a running task finish; tasks not yet run then never run.
  virtual void post(Task task) = 0;

  // The set of output devices changed (one was added, or the one playing went away); the engine
  // has stopped. Runs on the output's queue. Installed once by the owner before the first start.
  std::function<void()> onConfigurationChange;

  // How many frames the device takes per callback when connected at `sampleRate` for chunks of
  // `framesPerChunk` frames (0: not known yet); 0 when the output does not pull in callbacks.
  // Depends on its arguments only; any thread.
  virtual std::size_t framesPerCallback(double sampleRate, std::size_t framesPerChunk) const = 0;

  // Device operations: tasks on the output's queue only.
  //
  // Connects the player at `sampleRate` (float stereo, converted to the device's rate by the
  // output), its device callbacks sized for chunks of `framesPerChunk` frames (0: not known yet).
  // A running engine goes on with the new settings (when it cannot, it has stopped).
  virtual void connectPlayer(double sampleRate, std::size_t framesPerChunk) = 0;

  // Starts the engine; the error's text when it cannot.
  virtual std::optional<std::string> startEngine() = 0;
  virtual void stopEngine() = 0;
  virtual bool isEngineRunning() const = 0;

  // Player operations: any thread.
  virtual void startPlayer() = 0;
  // Stops playing and drops every scheduled buffer; their completions still come.
  virtual void stopPlayer() = 0;
  virtual bool isPlayerPlaying() const = 0;
  // Plays `buffer` after those scheduled before it; `completion` runs once it has been played
  // (or dropped).
  virtual void scheduleBuffer(std::shared_ptr<const StereoPCMBuffer> buffer,
                              Completion completion) = 0;
};

}  // namespace orvessa
