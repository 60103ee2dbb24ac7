/*
 * Keeps handlers under tokens that increase from 1. `notify` walks a snapshot and rechecks each
 * token in the live list before calling it, so a removal during a notice takes effect at once,
 * while an addition waits for the next notice.
 */
#include "guard/ChangeObserverList.h"

#include <algorithm>

namespace orvessa {

ChangeObserverList::Token ChangeObserverList::add(std::function<void()> handler) {
  const Token token = next_++;
  handlers_.emplace_back(token, std::move(handler));
  return token;
}

void ChangeObserverList::remove(Token token) {
  std::erase_if(handlers_, [token](const auto& entry) { return entry.first == token; });
}

bool ChangeObserverList::contains(Token token) const {
  return std::any_of(handlers_.begin(), handlers_.end(),
                     [token](const auto& entry) { return entry.first == token; });
}

void ChangeObserverList::notify() const {
  // A copy: a handler may remove itself or another.
  const auto handlers = handlers_;
  for (const auto& [token, handler] : handlers) {
    if (contains(token)) handler();
  }
}

}  // namespace orvessa
