#pragma once

#include <memory>
#include <optional>
#include <string>

#include "playback/AudioOutput.h"

namespace orvessa {

// The audio output on SDL2: the engine is an SDL audio device opened at the player's rate as
// float stereo (SDL converts to what the hardware wants), the player our own queue of scheduled
// buffers that the device's callback drains. Completions and device changes run on one thread of
// the output's own ("OrvAudioOut"), never on SDL's audio thread, so the device never waits on the
// player's lock. SDL's added and removed events for output devices are the configuration change;
// the device is closed before the owner hears of it and opens again on the current default.
//
// SDL_AUDIODRIVER picks the driver as usual ("disk" and "dummy" serve tests).
class Sdl2AudioOutput final : public AudioOutput {
 public:
  // Frames per device callback: about 21 ms at 48 kHz.
  static constexpr int callbackFrames = 1024;

  Sdl2AudioOutput();
  ~Sdl2AudioOutput() override;
  Sdl2AudioOutput(const Sdl2AudioOutput&) = delete;
  Sdl2AudioOutput& operator=(const Sdl2AudioOutput&) = delete;

  void connectPlayer(double sampleRate) override;
  std::optional<std::string> startEngine() override;
  void stopEngine() override;
  bool isEngineRunning() const override;
  void startPlayer() override;
  void stopPlayer() override;
  bool isPlayerPlaying() const override;
  void scheduleBuffer(std::shared_ptr<const StereoPCMBuffer> buffer,
                      Completion completion) override;

  // The rate the open device was opened at; 0 when it is closed.
  int deviceSampleRate() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
