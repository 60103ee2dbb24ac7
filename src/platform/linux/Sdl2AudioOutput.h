#pragma once

#include <memory>
#include <optional>
#include <string>

#include "playback/AudioOutput.h"

namespace orvessa {

// The audio output on SDL2: the engine is an SDL audio device opened at the player's rate as
// float stereo (SDL converts to what the hardware wants), the player our own queue of scheduled
// buffers that the device's callback drains. The output's queue is one thread of its own
// ("OrvAudioOut"): the device is opened, reopened and closed there (closing joins SDL's audio
// thread), and completions and device changes run there, never on SDL's audio thread, so the
// device never waits on the player's lock. SDL's added and removed events for output devices are
// the configuration change; the device is closed before the owner hears of it and opens again on
// the current default. Destroying the output ends its thread first, then closes the device.
//
// The device's callbacks are sized from the chunk length: one chunk's frames per callback, at
// least 5 ms (shorter periods cost a wake-up each and risk underruns on real hardware) and at most
// 1024 frames (about 21 ms at 48 kHz). So the eight chunks the player lets wait always hold more
// than one callback, and the delay stays near its pre-roll plus one callback.
//
// SDL's own log lines go to the diagnostic log, and ALSA's error printer is silenced: a machine
// without a sound card writes nothing to standard error when a start fails (the player logs the
// failure once).
//
// SDL_AUDIODRIVER picks the driver as usual ("disk" and "dummy" serve tests).
class Sdl2AudioOutput final : public AudioOutput {
 public:
  static constexpr std::size_t maxCallbackFrames = 1024;
  static constexpr double minCallbackSeconds = 0.005;
  // The chunk length assumed before the first chunk arrives: the teacher tool's.
  static constexpr double defaultChunkSeconds = 0.010;

  Sdl2AudioOutput();
  ~Sdl2AudioOutput() override;
  Sdl2AudioOutput(const Sdl2AudioOutput&) = delete;
  Sdl2AudioOutput& operator=(const Sdl2AudioOutput&) = delete;

  void post(Task task) override;
  std::size_t framesPerCallback(double sampleRate, std::size_t framesPerChunk) const override;
  void connectPlayer(double sampleRate, std::size_t framesPerChunk) override;
  std::optional<std::string> startEngine() override;
  void stopEngine() override;
  bool isEngineRunning() const override;
  void startPlayer() override;
  void stopPlayer() override;
  bool isPlayerPlaying() const override;
  void scheduleBuffer(std::shared_ptr<const StereoPCMBuffer> buffer,
                      Completion completion) override;

  // The rate the open device was opened at, and its frames per callback; 0 when it is closed.
  // Any thread (they wait while the output's queue opens or closes the device).
  int deviceSampleRate() const;
  int deviceCallbackFrames() const;

  // Sends SDL's log to the diagnostic log and silences ALSA's error printer, for the whole
  // process; the first output does it. Harmless repeated.
  static void routeLibraryLogs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
