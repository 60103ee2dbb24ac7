#include "platform/linux/Sdl2AudioOutput.h"

#include <SDL2/SDL.h>
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "control/DiagLog.h"

namespace orvessa {
namespace {

void logFromSDL(void*, int category, SDL_LogPriority priority, const char* message) {
  static constexpr const char* names[] = {"", "VERBOSE", "DEBUG", "INFO", "WARN", "ERROR",
                                          "CRITICAL"};
  const char* name = priority > 0 && priority < SDL_NUM_LOG_PRIORITIES ? names[priority] : "?";
  DiagLog::log("SDL " + std::string(name) + " (" + std::to_string(category) + "): " +
               (message ? message : ""));
}

// ALSA prints a line per step of every failed open (eight or nine for a missing card); SDL's error
// text says what failed, and the player logs that.
void quietALSA(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void Sdl2AudioOutput::routeLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SDL keeps all but its application's lines to itself by default; its warnings and errors
    // are worth a line in the diagnostic log.
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_WARN);
    SDL_LogSetOutputFunction(logFromSDL, nullptr);
    snd_lib_error_set_handler(quietALSA);
  });
}

struct Sdl2AudioOutput::Impl {
  Sdl2AudioOutput* owner = nullptr;

  // Opening and closing the device.
  mutable std::mutex deviceLock;
  SDL_AudioDeviceID device = 0;
  std::atomic<SDL_AudioDeviceID> openDevice{0};  // read by the event watch
  int openedRate = 0;
  int openedCallbackFrames = 0;
  double rate = 48000;
  int callbackFrames = 480;
  bool sdlStarted = false;

  // The player: what the device callback plays.
  struct Entry {
    std::shared_ptr<const StereoPCMBuffer> buffer;
    Completion completion;
    std::size_t offset = 0;
  };
  mutable std::mutex queueLock;
  std::deque<Entry> entries;
  bool playing = false;

  // The output's own thread.
  std::mutex workLock;
  std::condition_variable workChanged;
  std::deque<std::function<void()>> work;
  bool quitting = false;
  std::thread worker;

  void post(std::function<void()> task) {
    {
      std::lock_guard guard(workLock);
      if (quitting) return;
      work.push_back(std::move(task));
    }
    workChanged.notify_one();
  }

  void runWorker() {
    ::pthread_setname_np(::pthread_self(), "OrvAudioOut");
    std::unique_lock guard(workLock);
    while (true) {
      workChanged.wait(guard, [&] { return quitting || !work.empty(); });
      if (quitting) return;
      auto task = std::move(work.front());
      work.pop_front();
      guard.unlock();
      task();
      guard.lock();
    }
  }

  // SDL's audio thread: interleave what is scheduled into the device's buffer, silence after it.
  static void fill(void* userdata, Uint8* stream, int length) {
    auto* self = static_cast<Impl*>(userdata);
    auto* out = reinterpret_cast<float*>(stream);
    const std::size_t frames = static_cast<std::size_t>(length) / (2 * sizeof(float));
    std::size_t written = 0;
    std::vector<Completion> finished;
    {
      std::lock_guard guard(self->queueLock);
      while (self->playing && !self->entries.empty()) {
        Entry& entry = self->entries.front();
        const StereoPCMBuffer& buffer = *entry.buffer;
        const std::size_t count = std::min(frames - written, buffer.frameCount() - entry.offset);
        for (std::size_t i = 0; i < count; ++i) {
          out[2 * (written + i)] = buffer.left[entry.offset + i];
          out[2 * (written + i) + 1] = buffer.right[entry.offset + i];
        }
        written += count;
        entry.offset += count;
        if (entry.offset < buffer.frameCount()) break;  // the device's buffer is full
        finished.push_back(std::move(entry.completion));
        self->entries.pop_front();
      }
    }
    std::fill(out + 2 * written, out + 2 * frames, 0.0f);
    if (!finished.empty()) {
      self->post([finished = std::move(finished)] {
        for (const auto& completion : finished) {
          if (completion) completion();
        }
      });
    }
  }

  // Called by SDL on whichever thread pushes an event; hands device changes to the worker.
  static int watch(void* userdata, SDL_Event* event) {
    auto* self = static_cast<Impl*>(userdata);
    const bool output =
        event->type == SDL_AUDIODEVICEADDED || event->type == SDL_AUDIODEVICEREMOVED;
    if (!output || event->adevice.iscapture != 0) return 1;
    if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.which != self->openDevice.load()) {
      return 1;
    }
    self->post([self] {
      self->closeDevice();
      SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);
      if (self->owner->onConfigurationChange) self->owner->onConfigurationChange();
    });
    return 1;
  }

  std::optional<std::string> openDeviceLocked() {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(std::lround(rate));
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(callbackFrames);
    want.callback = fill;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts our float stereo at our rate to whatever the device plays.
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) return std::string(SDL_GetError());
    openedRate = have.freq;
    openedCallbackFrames = want.samples;  // no changes allowed: SDL calls back with as many
    openDevice = device;
    SDL_PauseAudioDevice(device, 0);
    return std::nullopt;
  }

  void closeDeviceLocked() {
    if (device == 0) return;
    SDL_CloseAudioDevice(device);
    device = 0;
    openDevice = 0;
    openedRate = 0;
    openedCallbackFrames = 0;
  }

  void closeDevice() {
    std::lock_guard guard(deviceLock);
    closeDeviceLocked();
  }
};

Sdl2AudioOutput::Sdl2AudioOutput() : impl_(std::make_unique<Impl>()) {
  routeLibraryLogs();
  impl_->owner = this;
  impl_->worker = std::thread([impl = impl_.get()] { impl->runWorker(); });
}

Sdl2AudioOutput::~Sdl2AudioOutput() {
  {
    std::lock_guard guard(impl_->deviceLock);
    if (impl_->sdlStarted) SDL_DelEventWatch(Impl::watch, impl_.get());
  }
  // The queue first: a task still opening or closing the device finishes, with the device and
  // the owner's state intact; the tasks after it never run.
  {
    std::lock_guard guard(impl_->workLock);
    impl_->quitting = true;
  }
  impl_->workChanged.notify_all();
  impl_->worker.join();
  impl_->closeDevice();
  if (impl_->sdlStarted) SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
}

void Sdl2AudioOutput::post(Task task) { impl_->post(std::move(task)); }

std::size_t Sdl2AudioOutput::framesPerCallback(double sampleRate,
                                               std::size_t framesPerChunk) const {
  if (!(sampleRate >= 1)) return maxCallbackFrames;
  const std::size_t wanted =
      framesPerChunk > 0 ? framesPerChunk
                         : static_cast<std::size_t>(std::lround(sampleRate * defaultChunkSeconds));
  const auto shortest = static_cast<std::size_t>(std::ceil(sampleRate * minCallbackSeconds));
  return std::min(maxCallbackFrames, std::max(wanted, shortest));
}

void Sdl2AudioOutput::connectPlayer(double sampleRate, std::size_t framesPerChunk) {
  std::lock_guard guard(impl_->deviceLock);
  impl_->rate = sampleRate;
  impl_->callbackFrames = static_cast<int>(framesPerCallback(sampleRate, framesPerChunk));
  if (impl_->device == 0) return;
  if (impl_->openedRate == static_cast<int>(std::lround(sampleRate)) &&
      impl_->openedCallbackFrames == impl_->callbackFrames) {
    return;
  }
  // A device plays at the rate and in the callbacks it was opened with: open it again.
  impl_->closeDeviceLocked();
  (void)impl_->openDeviceLocked();
}

std::optional<std::string> Sdl2AudioOutput::startEngine() {
  std::lock_guard guard(impl_->deviceLock);
  if (impl_->device != 0) {
    if (SDL_GetAudioDeviceStatus(impl_->device) == SDL_AUDIO_PLAYING) return std::nullopt;
    impl_->closeDeviceLocked();  // disconnected: open the current default instead
  }
  if (!impl_->sdlStarted) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) {
      return std::string(SDL_GetError());
    }
    impl_->sdlStarted = true;
    // The devices present at start-up were announced before the watch existed; forget them.
    SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);
    SDL_AddEventWatch(Impl::watch, impl_.get());
  }
  return impl_->openDeviceLocked();
}

void Sdl2AudioOutput::stopEngine() { impl_->closeDevice(); }

bool Sdl2AudioOutput::isEngineRunning() const {
  std::lock_guard guard(impl_->deviceLock);
  return impl_->device != 0 && SDL_GetAudioDeviceStatus(impl_->device) == SDL_AUDIO_PLAYING;
}

int Sdl2AudioOutput::deviceSampleRate() const {
  std::lock_guard guard(impl_->deviceLock);
  return impl_->openedRate;
}

int Sdl2AudioOutput::deviceCallbackFrames() const {
  std::lock_guard guard(impl_->deviceLock);
  return impl_->openedCallbackFrames;
}

void Sdl2AudioOutput::startPlayer() {
  std::lock_guard guard(impl_->queueLock);
  impl_->playing = true;
}

void Sdl2AudioOutput::stopPlayer() {
  std::vector<Completion> dropped;
  {
    std::lock_guard guard(impl_->queueLock);
    impl_->playing = false;
    for (auto& entry : impl_->entries) dropped.push_back(std::move(entry.completion));
    impl_->entries.clear();
  }
  if (dropped.empty()) return;
  impl_->post([dropped = std::move(dropped)] {
    for (const auto& completion : dropped) {
      if (completion) completion();
    }
  });
}

bool Sdl2AudioOutput::isPlayerPlaying() const {
  std::lock_guard guard(impl_->queueLock);
  return impl_->playing;
}

void Sdl2AudioOutput::scheduleBuffer(std::shared_ptr<const StereoPCMBuffer> buffer,
                                     Completion completion) {
  if (!buffer) return;
  std::lock_guard guard(impl_->queueLock);
  impl_->entries.push_back({std::move(buffer), std::move(completion), 0});
}

}  // namespace orvessa
