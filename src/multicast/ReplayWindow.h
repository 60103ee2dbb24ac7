#pragma once

#include <bitset>
#include <cstdint>

namespace orvessa {

// Which datagram numbers of one stream on one port were already taken: the highest number seen
// and, for the `size` numbers up to it, whether each was. A number above the highest is new; one
// inside the window is new once; one at or below the window's lower edge is refused, as is 0,
// which no sender uses. Datagrams that arrive out of order within the window are all taken.
// Not thread-safe.
class ReplayWindow {
 public:
  static constexpr std::uint64_t size = 1024;

  // Whether `counter` may be taken (it still has to prove its tag).
  bool isFresh(std::uint64_t counter) const;
  // Records `counter` as taken; call only for a fresh number whose tag held.
  void take(std::uint64_t counter);
  std::uint64_t highest() const { return highest_; }

 private:
  std::uint64_t highest_ = 0;
  // Bit (n mod size) tells whether number n was taken, for n in (highest - size, highest].
  std::bitset<size> taken_;
};

}  // namespace orvessa
