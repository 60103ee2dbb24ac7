#pragma once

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
};

}  // namespace orvessa
