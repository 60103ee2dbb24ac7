#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace orvessa {

// Lets one log line per key through per interval: a peer repeating a refused command many times
// a second gets one line a second, not one per message. Keys are forgotten once their interval
// has passed, and at most `maxKeys` are remembered, so a peer inventing keys cannot grow it.
// Any thread.
class RepeatedLineLimiter {
 public:
  static constexpr std::size_t maxKeys = 1024;

  explicit RepeatedLineLimiter(std::chrono::nanoseconds interval) : interval_(interval) {}

  // True when a line for `key` may be written at `now` (a monotonic time).
  bool admits(const std::string& key, std::chrono::nanoseconds now);

 private:
  void forgetExpired(std::chrono::nanoseconds now);

  const std::chrono::nanoseconds interval_;
  std::mutex lock_;
  std::map<std::string, std::chrono::nanoseconds> lastWritten_;
};

}  // namespace orvessa
