#include "multicast/SignedDatagramCheck.h"

namespace orvessa {

SignedDatagramCheck::SignedDatagramCheck(const MulticastStreamKey& stream, std::uint16_t port)
    : tag_(stream, port) {}

SignedDatagramCheck::Result SignedDatagramCheck::check(ByteView received) {
  const auto trailer = MulticastDatagramTag::split(received);
  if (!trailer) return {Verdict::untagged, {}};
  std::lock_guard guard(lock_);
  // The cheap test first: a replayed number costs no hashing. The window moves only for a
  // datagram whose tag held, so forged numbers cannot push the teacher's out of it.
  if (!window_.isFresh(trailer->counter)) return {Verdict::replayed, {}};
  if (!tag_.matches(trailer->datagram, trailer->counter, trailer->tag)) {
    return {Verdict::badTag, {}};
  }
  window_.take(trailer->counter);
  return {Verdict::accepted, trailer->datagram};
}

}  // namespace orvessa
