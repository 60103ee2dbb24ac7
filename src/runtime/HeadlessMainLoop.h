#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

#include "runtime/MainLoop.h"

namespace orvessa {

// The main loop without a display: an Asio io_context run on the thread that calls `run()`.
class HeadlessMainLoop final : public MainLoop {
 public:
  HeadlessMainLoop();
  ~HeadlessMainLoop() override;

  const std::string& label() const override;
  void post(Task task) override;
  TimerHandle postAfter(Duration delay, Task task) override;
  TimerHandle postRepeating(Duration interval, Task task) override;
  bool isCurrent() const override;

  void run() override;
  void stop() override;
  std::error_code whenReadable(int descriptor, Task onReadable) override;

  // Calls `handler` on the main loop when one of `signals` arrives (SIGINT, SIGTERM, ...).
  void onSignals(std::initializer_list<int> signals, std::function<void(int)> handler);

 private:
  struct Impl;
  static void armSignalWait(Impl& impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
