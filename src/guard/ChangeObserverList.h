#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace orvessa {

// Handlers told that an observed object changed, for views that come and go (each lock window's
// screen). They run in the order added; a handler may remove itself or another, and one removed
// during a notice is not called by it. Runs on the thread of its owner (the main queue).
class ChangeObserverList {
 public:
  using Token = std::uint64_t;

  Token add(std::function<void()> handler);
  void remove(Token token);
  void notify() const;

 private:
  bool contains(Token token) const;

  std::vector<std::pair<Token, std::function<void()>>> handlers_;
  Token next_ = 1;
};

}  // namespace orvessa
