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
// Every operation may be called from any thread. Completions and configuration changes are
// reported on the output's own thread, never from inside one of these calls, so the caller may
// hold its own lock across them.
class AudioOutput {
 public:
  using Completion = std::function<void()>;

  virtual ~AudioOutput() = default;

  // The set of output devices changed (one was added, or the one playing went away); the engine
  // has stopped. Installed once by the owner before the first start.
  std::function<void()> onConfigurationChange;

  // How many frames the device takes per callback when connected at `sampleRate` for chunks of
  // `framesPerChunk` frames (0: not known yet); 0 when the output does not pull in callbacks.
  // Depends on its arguments only.
  virtual std::size_t framesPerCallback(double sampleRate, std::size_t framesPerChunk) const = 0;

  // Connects the player at `sampleRate` (float stereo, converted to the device's rate by the
  // output), its device callbacks sized for chunks of `framesPerChunk` frames (0: not known yet).
  // A running engine goes on with the new settings (when it cannot, it has stopped).
  virtual void connectPlayer(double sampleRate, std::size_t framesPerChunk) = 0;

  // Starts the engine; the error's text when it cannot.
  virtual std::optional<std::string> startEngine() = 0;
  virtual void stopEngine() = 0;
  virtual bool isEngineRunning() const = 0;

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
