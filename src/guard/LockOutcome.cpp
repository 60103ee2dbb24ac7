/*
 * Builds the reply text for a lock outcome from its kind and its shortfalls.
 */
#include "guard/LockOutcome.h"

namespace orvessa {

std::string LockOutcome::text() const {
  std::string words;
  switch (kind) {
    case Kind::locked:
      return "locked";
    case Kind::partial:
      words = "partial";
      break;
    case Kind::refused:
      words = "refused";
      break;
  }
  // A partial lock with shortfalls {"a", "b"} gives "partial: a; b"; with no shortfalls it gives
  // just "partial".
  for (std::size_t i = 0; i < shortfalls.size(); ++i) words += (i == 0 ? ": " : "; ") + shortfalls[i];
  return words;
}

}  // namespace orvessa
