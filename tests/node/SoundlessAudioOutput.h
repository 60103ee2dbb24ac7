/*
 * Stands in for an audio output with no usable device: startEngine returns the error given at
 * construction, and nothing ever reports running or playing. Tasks go to the supplied queue, so
 * the test decides when they run.
 */
#pragma once

#include <memory>
#include <string>

#include "playback/AudioOutput.h"
#include "runtime/SerialQueue.h"

namespace orvessa::test {

// An output on the manual scheduler whose engine never starts: a computer without a sound device.
class SoundlessAudioOutput final : public AudioOutput {
 public:
  SoundlessAudioOutput(std::shared_ptr<SerialQueue> queue, std::string error)
      : queue_(std::move(queue)), error_(std::move(error)) {}
  void post(Task task) override { queue_->post(std::move(task)); }
  std::size_t framesPerCallback(double, std::size_t) const override { return 0; }
  void connectPlayer(double, std::size_t) override {}
  std::optional<std::string> startEngine() override { return error_; }
  void stopEngine() override {}
  bool isEngineRunning() const override { return false; }
  void startPlayer() override {}
  void stopPlayer() override {}
  bool isPlayerPlaying() const override { return false; }
  // The buffer is dropped, but its completion is still posted to the queue, so a player waiting on
  // completions keeps going.
  void scheduleBuffer(std::shared_ptr<const StereoPCMBuffer>, Completion completion) override {
    queue_->post(std::move(completion));
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
  std::string error_;
};

}  // namespace orvessa::test
