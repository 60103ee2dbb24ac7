#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

#include "runtime/MainLoop.h"

namespace orvessa {

// The main queue of the windowed program: Qt's event loop on the main thread. Tasks posted from
// any thread run there in order; timers are Qt timers of the main thread. A QApplication must
// exist before the loop is made and outlive it.
class QtMainLoop final : public MainLoop {
 public:
  QtMainLoop();
  ~QtMainLoop() override;

  const std::string& label() const override;
  void post(Task task) override;
  TimerHandle postAfter(Duration delay, Task task) override;
  TimerHandle postRepeating(Duration interval, Task task) override;
  bool isCurrent() const override;

  void run() override;
  void stop() override;
  std::error_code whenReadable(int descriptor, Task onReadable) override;

  // Calls `handler` on the main loop when one of `signals` arrives (SIGINT, SIGTERM, ...). The
  // signal handler itself only writes the number to a pipe the loop watches.
  void onSignals(std::initializer_list<int> signalNumbers, std::function<void(int)> handler);

 private:
  struct Impl;
  TimerHandle startTimer(Duration delay, bool repeating, Task task);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvessa
