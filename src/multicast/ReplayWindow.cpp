#include "multicast/ReplayWindow.h"

namespace orvessa {

bool ReplayWindow::isFresh(std::uint64_t counter) const {
  if (counter == 0) return false;
  if (counter > highest_) return true;
  if (highest_ - counter >= size) return false;
  return !taken_.test(counter % size);
}

void ReplayWindow::take(std::uint64_t counter) {
  if (counter > highest_) {
    // The numbers the window moves past were never seen: their bits start clear.
    if (counter - highest_ >= size) {
      taken_.reset();
    } else {
      for (std::uint64_t n = highest_ + 1; n < counter; ++n) taken_.reset(n % size);
    }
    highest_ = counter;
  }
  taken_.set(counter % size);
}

}  // namespace orvessa
