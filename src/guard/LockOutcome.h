#pragma once

#include <string>
#include <vector>

namespace orvessa {

// What a lock command achieved, as the student tells the teacher in its reply: a whole lock, a
// lock that stands but falls short (its screens are not covered, or input is not blocked), or a
// refused one. A lock that does not block input is never reported as whole.
struct LockOutcome {
  enum class Kind { locked, partial, refused };

  Kind kind = Kind::refused;
  // Why the lock falls short, or why it was refused, each in a few words; empty for a whole lock.
  std::vector<std::string> shortfalls;

  // The reply's words: "locked", "partial: input not blocked (guard not installed)",
  // "refused: keyboard grab refused: another program holds it"; several shortfalls are joined
  // with "; ".
  std::string text() const;

  bool operator==(const LockOutcome&) const = default;
};

}  // namespace orvessa
