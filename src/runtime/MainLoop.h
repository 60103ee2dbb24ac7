#pragma once

#include <system_error>

#include "runtime/SerialQueue.h"

namespace orvessa {

// The main queue: all listener state, command handling, the kiosk lock and presentation run
// here, on the process's main thread. Headless it is an io_context; with a window, Qt's loop.
class MainLoop : public SerialQueue {
 public:
  // Runs tasks on the calling thread until `stop()`.
  virtual void run() = 0;
  // Ends `run()` once the task running now returns; callable from any thread.
  virtual void stop() = 0;

  // Runs `onReadable` here once `descriptor` becomes readable (a pidfd: once its process has
  // ended), so that waiting for an event costs no thread. The loop owns the descriptor from this
  // call on: it closes it after the task, when the loop ends first, or at once when it cannot
  // watch it, which the error says. Call it on this loop's thread or while the loop is not
  // running, so that no readiness can arrive before the watch is in place.
  virtual std::error_code whenReadable(int descriptor, Task onReadable) = 0;
};

}  // namespace orvessa
