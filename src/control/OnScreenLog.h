#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace orvessa {

// The listener's on-screen log: the last 200 human-readable event lines, oldest first, each kept
// to `maxLineBytes` (longer lines are cut and end with "…"; a peer's payload can be any size).
// Main queue only.
class OnScreenLog {
 public:
  static constexpr std::size_t maxLines = 200;
  static constexpr std::size_t maxLineBytes = 1024;

  void append(std::string text);
  void clear();
  const std::deque<std::string>& lines() const { return lines_; }

  // Called after each appended line (headless mode echoes it to standard output) and after a
  // clear (with an empty text and `cleared` true), so a window can follow the list.
  std::function<void(const std::string& line, bool cleared)> onChange;

 private:
  std::deque<std::string> lines_;
};

}  // namespace orvessa
