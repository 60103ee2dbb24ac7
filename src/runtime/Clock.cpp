/*
 * Derives integer and reference-date forms from the two readings a concrete clock supplies.
 */
#include "runtime/Clock.h"

namespace orvessa {

std::uint64_t Clock::monotonicNanos() const {
  return static_cast<std::uint64_t>(monotonicNow().count());
}

std::uint64_t Clock::monotonicMicros() const { return monotonicNanos() / 1000; }

double Clock::secondsSinceReferenceDate() const { return secondsSinceReferenceDate(wallNow()); }

double Clock::secondsSinceReferenceDate(WallTime time) {
  using namespace std::chrono;
  const auto sinceUnix = duration_cast<nanoseconds>(time.time_since_epoch());
  // For example, a Unix time of 978,307,260 s becomes 60.0 s since the reference date; earlier
  // times come out negative.
  const auto sinceReference = sinceUnix - seconds(referenceDateUnixSeconds);
  return duration<double>(sinceReference).count();
}

Clock::WallTime Clock::wallTimeFromReferenceDate(double seconds) {
  using namespace std::chrono;
  // The cast to the system clock's tick truncates toward zero.
  const auto sinceReference = duration_cast<system_clock::duration>(duration<double>(seconds));
  return WallTime(std::chrono::seconds(referenceDateUnixSeconds)) + sinceReference;
}

}  // namespace orvessa
