#include "teacher/InterruptFlag.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace orvessa {

namespace {

std::atomic<bool> interruptRequested{false};

// Short enough that Ctrl-C feels immediate, long enough to cost nothing.
constexpr std::chrono::milliseconds sleepSlice{20};

void onSignal(int signalNumber) {
  if (interruptRequested.exchange(true)) {
    // The second Ctrl-C: the user does not want to wait for the students to be told.
    ::_exit(128 + signalNumber);
  }
}

}  // namespace

void InterruptFlag::installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool InterruptFlag::requested() { return interruptRequested.load(); }
void InterruptFlag::request() { interruptRequested.store(true); }
void InterruptFlag::clear() { interruptRequested.store(false); }

void InterruptFlag::sleepFor(std::chrono::nanoseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!requested()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds{0}) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, sleepSlice));
  }
}

}  // namespace orvessa
