#include "control/RepeatedLineLimiter.h"

namespace orvessa {

bool RepeatedLineLimiter::admits(const std::string& key, std::chrono::nanoseconds now) {
  std::lock_guard guard(lock_);
  const auto found = lastWritten_.find(key);
  if (found != lastWritten_.end() && now - found->second < interval_) return false;
  if (found == lastWritten_.end() && lastWritten_.size() >= maxKeys) {
    forgetExpired(now);
    // Still full: this many senders inside one interval are one flood; drop its line.
    if (lastWritten_.size() >= maxKeys) return false;
  }
  lastWritten_[key] = now;
  return true;
}

void RepeatedLineLimiter::forgetExpired(std::chrono::nanoseconds now) {
  std::erase_if(lastWritten_, [&](const auto& entry) { return now - entry.second >= interval_; });
}

}  // namespace orvessa
