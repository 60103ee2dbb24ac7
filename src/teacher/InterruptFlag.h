#pragma once

#include <chrono>

namespace orvessa {

// Ctrl-C and SIGTERM: a long run (a stream, a probe) notices the request between two sends and
// ends the way it would at the end of its file, telling the students to stop.
class InterruptFlag {
 public:
  // Installs the handlers for SIGINT and SIGTERM; a second signal ends the process at once.
  static void installSignalHandlers();
  static bool requested();
  static void request();
  static void clear();
  // Sleeps for `duration`, waking early when an interrupt is requested.
  static void sleepFor(std::chrono::nanoseconds duration);

  InterruptFlag() = delete;
};

}  // namespace orvessa
