/*
 * Gates accepted connections per source address. Each offered connection is served at once, made
 * room for by cutting off an older handshake, held, or dropped. The choice rests on the source's
 * failure count, which sets an exponential delay, and on a shared token budget of failures.
 * Outcomes reported through AuthAttempt adjust both and release held connections; queue timers
 * wake held ones and flush log windows. All state sits under lock_. Each path gathers its effects
 * in a Work, which run carries out after the lock is released.
 */
#include "net/AuthFailureThrottle.h"

#include <algorithm>
#include <cmath>

#include "control/DiagLog.h"

namespace orvessa {
namespace {

using Nanoseconds = std::chrono::nanoseconds;

// More steps than this only lengthen the memory of a source, not its delay.
constexpr int maxFailureSteps = 16;
// How often open log windows are looked at: a window's line comes at most this late.
constexpr Nanoseconds logFlushGranularity = std::chrono::seconds(5);

// Below ten seconds this prints two decimals, otherwise whole seconds: 2.5 s gives 2.50 and 30 s
// gives 30.
std::string secondsText(Nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, seconds < 10 ? "%.2f" : "%.0f", seconds);
  return buffer;
}

// Joins whichever counts are nonzero with a separator; both zero give an empty string.
std::string countsText(std::size_t authenticationFailures, std::size_t otherFailures) {
  std::string text;
  if (authenticationFailures > 0) text += "驗證失敗 " + std::to_string(authenticationFailures) + " 次";
  if (otherFailures > 0) {
    if (!text.empty()) text += "、";
    text += "連線失敗 " + std::to_string(otherFailures) + " 次";
  }
  return text;
}

}  // namespace

std::shared_ptr<AuthFailureThrottle> AuthFailureThrottle::make(std::shared_ptr<SerialQueue> queue,
                                                               const Clock& clock) {
  return make(std::move(queue), clock, Limits{}, nullptr);
}

std::shared_ptr<AuthFailureThrottle> AuthFailureThrottle::make(std::shared_ptr<SerialQueue> queue,
                                                               const Clock& clock, Limits limits,
                                                               LogLine log) {
  return std::make_shared<AuthFailureThrottle>(PrivateTag{}, std::move(queue), clock, limits,
                                               std::move(log));
}

// The budget starts full at failureBurst, and an empty log function falls back to DiagLog.
AuthFailureThrottle::AuthFailureThrottle(PrivateTag, std::shared_ptr<SerialQueue> queue,
                                         const Clock& clock, Limits limits, LogLine log)
    : queue_(std::move(queue)),
      clock_(clock),
      limits_(limits),
      log_(log ? std::move(log) : LogLine([](const std::string& line) { DiagLog::log(line); })),
      budget_(limits.failureBurst),
      budgetTime_(clock.monotonicNow()),
      lineIntervalStart_(clock.monotonicNow()) {}

AuthFailureThrottle::~AuthFailureThrottle() {
  wakeTimer_.cancel();
  logTimer_.cancel();
}

// MARK: offering connections

void AuthFailureThrottle::offer(std::optional<PeerSource> address, Serve serve) {
  // Without an address there is nothing to count, so the connection is served with no attempt
  // record.
  if (!address) {
    serve(nullptr);
    return;
  }
  Work work;
  {
    std::lock_guard guard(lock_);
    const auto now = clock_.monotonicNow();
    refillBudget(now);
    Source& source = findOrAdd(*address);
    forgetQuietFailures(source, now);
    // While the source has connections held, a new one is never served ahead of them; it can still
    // displace a cuttable attempt or join the queue.
    const auto at = source.held.empty() ? servableAt(source, now) : std::nullopt;
    std::shared_ptr<AuthAttempt> givingWay;
    if (at && *at <= now) {
      work.serve.emplace_back(std::move(serve), startAttempt(source, now));
    } else if (!hasRecord(source, now) && (givingWay = takeOldestCuttable(source, work))) {
      work.cutOff.push_back(std::move(givingWay));
      work.serve.emplace_back(std::move(serve), startAttempt(source, now));
    } else if (source.held.size() >= limits_.maxHeldPerSource ||
               heldTotal_ >= limits_.maxHeldTotal) {
      work.drop.push_back(std::move(serve));
    } else {
      source.held.push_back(Held{std::move(serve), nextOrder_++});
      ++heldTotal_;
      // Only a time-bound wait arms the timer. One waiting for a handshake to settle is released
      // by serveHeld from settled.
      if (at) armWake(*at, now);
    }
  }
  run(std::move(work));
}

// When the source's next connection may be served, if that depends on time alone; none while it
// waits for one of its handshakes to settle (or on a new source, for the budget never).
std::optional<Nanoseconds> AuthFailureThrottle::servableAt(Source& source, Nanoseconds now) {
  // A new source gets up to maxUnsettledPerNewSource concurrent handshakes served at once; beyond
  // that it waits for one to settle.
  if (!hasRecord(source, now)) {
    if (source.unsettled >= static_cast<int>(limits_.maxUnsettledPerNewSource)) return std::nullopt;
    return now;
  }
  // A source with a record gets one handshake at a time.
  if (source.unsettled > 0) return std::nullopt;
  // With firstDelay d and three failures, the wait ends 4d after the last failure, if that is
  // below maxDelay.
  Nanoseconds at = std::max(now, source.lastFailure + delayAfter(source.failures));
  if (budget_ < 1) {
    // With a budget of 0.25 at 0.5 per second, the missing 0.75 takes 1.5 s. The extra nanosecond
    // makes up for duration_cast truncating, so the refill at wake reaches 1.
    const double missing = (1 - budget_) / limits_.failuresPerSecond;
    at = std::max(at, now + std::chrono::duration_cast<Nanoseconds>(
                                std::chrono::duration<double>(missing)) + Nanoseconds(1));
  }
  return at;
}

std::shared_ptr<AuthAttempt> AuthFailureThrottle::startAttempt(Source& source, Nanoseconds now) {
  ++source.unsettled;
  // A source with failures on record may well fail again: its handshake takes its unit of the
  // budget up front, so that many such sources at once cannot overdraw it.
  const bool reserve = hasRecord(source, now);
  if (reserve) budget_ -= 1;
  auto attempt = std::make_shared<AuthAttempt>(weak_from_this(), source.address, reserve);
  // Only unreserved attempts, from clean sources, are kept for cutting off. Expired entries are
  // pruned first so the list does not grow with finished attempts.
  if (!reserve) {
    std::erase_if(source.unsettledAttempts, [](const auto& weak) { return weak.expired(); });
    source.unsettledAttempts.push_back(attempt);
  }
  return attempt;
}

// Walks oldest first, since attempts are appended in start order.
std::shared_ptr<AuthAttempt> AuthFailureThrottle::takeOldestCuttable(Source& source, Work& work) {
  for (auto it = source.unsettledAttempts.begin(); it != source.unsettledAttempts.end(); ++it) {
    auto attempt = it->lock();
    if (!attempt) continue;
    if (attempt->canBeCutOff()) {
      source.unsettledAttempts.erase(it);
      return attempt;
    }
    // Ours may be the last reference by now; an attempt settles when it goes, which must not
    // happen under the lock.
    work.released.push_back(std::move(attempt));
  }
  return nullptr;
}

// A source counts as failing while it has failure steps left. It also counts for recordKept after
// its last failure, even once quiet time has cleared the steps.
bool AuthFailureThrottle::hasRecord(const Source& source, Nanoseconds now) const {
  return source.failures > 0 || (source.hasFailed && now - source.lastFailure < limits_.recordKept);
}

// Each source is served from the front of its queue until servableAt says wait. The earliest
// time-bound wait across all sources arms one wake.
void AuthFailureThrottle::serveHeld(Nanoseconds now, Work& work) {
  refillBudget(now);
  std::vector<Source*> waiting;
  for (auto& source : sources_) {
    if (!source.held.empty()) waiting.push_back(&source);
  }
  // The longest-waiting first, so that sources share the budget in turn.
  std::sort(waiting.begin(), waiting.end(), [](const Source* a, const Source* b) {
    // order comes from nextOrder_, so the source whose front connection was held first is served
    // first.
    return a->held.front().order < b->held.front().order;
  });
  std::optional<Nanoseconds> nextWake;
  for (Source* source : waiting) {
    forgetQuietFailures(*source, now);
    while (!source->held.empty()) {
      const auto at = servableAt(*source, now);
      if (!at || *at > now) {
        if (at) nextWake = nextWake ? std::min(*nextWake, *at) : *at;
        break;
      }
      Held held = std::move(source->held.front());
      source->held.pop_front();
      --heldTotal_;
      work.serve.emplace_back(std::move(held.serve), startAttempt(*source, now));
    }
  }
  if (nextWake) armWake(*nextWake, now);
}

void AuthFailureThrottle::armWake(Nanoseconds at, Nanoseconds now) {
  // A live wake at or before `at` already covers this request. Otherwise the timer is replaced by
  // one for `at`, clamped to now if that time has passed.
  if (wakeAt_ && *wakeAt_ <= at && !wakeTimer_.isCancelled()) return;
  wakeTimer_.cancel();
  wakeAt_ = at;
  std::weak_ptr<AuthFailureThrottle> weak = weak_from_this();
  // The callback holds only a weak pointer, so a pending timer never keeps the throttle alive.
  wakeTimer_ = queue_->postAfter(std::max(Nanoseconds(0), at - now), [weak] {
    if (auto self = weak.lock()) self->wake();
  });
}

void AuthFailureThrottle::wake() {
  Work work;
  {
    std::lock_guard guard(lock_);
    wakeAt_.reset();
    serveHeld(clock_.monotonicNow(), work);
  }
  run(std::move(work));
}

// MARK: outcomes

void AuthFailureThrottle::settled(const PeerSource& address, bool wasReserved,
                                  AuthAttempt::Outcome outcome, std::string line) {
  Work work;
  {
    std::lock_guard guard(lock_);
    const auto now = clock_.monotonicNow();
    refillBudget(now);
    Source& source = findOrAdd(address);
    source.unsettled = std::max(0, source.unsettled - 1);
    forgetQuietFailures(source, now);
    switch (outcome) {
      case AuthAttempt::Outcome::failed:
        // A reserved attempt has paid its unit already.
        if (!wasReserved) budget_ = std::max(-limits_.failureBurst, budget_ - 1);
        recordFailure(source, now);
        note(source, Event::authenticationFailure, std::move(line), now, work);
        break;
      case AuthAttempt::Outcome::succeeded:
        // Success refunds a reserved unit and clears the source's record, including the recordKept
        // memory.
        if (wasReserved) budget_ = std::min(limits_.failureBurst, budget_ + 1);
        source.failures = 0;
        source.hasFailed = false;
        break;
      case AuthAttempt::Outcome::noAuthentication:
        // No authentication refunds a reserved unit too, but leaves the failure steps as they are.
        if (wasReserved) budget_ = std::min(limits_.failureBurst, budget_ + 1);
        if (!line.empty()) note(source, Event::setupFailure, std::move(line), now, work);
        break;
    }
    // Any settle can free a handshake slot or budget, so held connections are tried again.
    serveHeld(now, work);
  }
  run(std::move(work));
}

// A refused control message costs a budget unit and a failure step, like a failed handshake.
// Nothing is reserved or settled, and held connections are not retried.
void AuthFailureThrottle::commandRefused(const PeerSource& address, std::string line) {
  Work work;
  {
    std::lock_guard guard(lock_);
    const auto now = clock_.monotonicNow();
    refillBudget(now);
    Source& source = findOrAdd(address);
    forgetQuietFailures(source, now);
    budget_ = std::max(-limits_.failureBurst, budget_ - 1);
    recordFailure(source, now);
    note(source, Event::refusedCommand, std::move(line), now, work);
  }
  run(std::move(work));
}

void AuthFailureThrottle::recordFailure(Source& source, Nanoseconds now) {
  // The steps stop at maxFailureSteps. quietCountedFrom restarts here, so quiet time is counted
  // from this failure.
  source.failures = std::min(source.failures + 1, maxFailureSteps);
  source.hasFailed = true;
  source.lastFailure = now;
  source.quietCountedFrom = now;
}

Nanoseconds AuthFailureThrottle::delayAfter(int failures) const {
  // The delay doubles from firstDelay for each failure after the first and stops at maxDelay. With
  // 1 s and 60 s, counts 1, 2, 3 and 7 give 1, 2, 4 and 60 s.
  if (failures <= 0) return Nanoseconds(0);
  Nanoseconds delay = limits_.firstDelay;
  for (int step = 1; step < failures && delay < limits_.maxDelay; ++step) delay *= 2;
  return std::min(delay, limits_.maxDelay);
}

// Each full quietStep without a failure removes one step, and the remainder carries over. With a
// 30 s step, 3 failures and 70 s of quiet remove 2 steps and leave 1. quietCountedFrom moves 60 s,
// so the spare 10 s still count toward the next step.
void AuthFailureThrottle::forgetQuietFailures(Source& source, Nanoseconds now) {
  if (source.failures == 0 || limits_.quietStep <= Nanoseconds(0)) return;
  const auto quiet = now - source.quietCountedFrom;
  if (quiet < limits_.quietStep) return;
  const auto steps = quiet / limits_.quietStep;
  if (steps >= source.failures) {
    source.failures = 0;
    return;
  }
  source.failures -= static_cast<int>(steps);
  source.quietCountedFrom += steps * limits_.quietStep;
}

void AuthFailureThrottle::refillBudget(Nanoseconds now) {
  if (now <= budgetTime_) return;
  const double seconds = std::chrono::duration<double>(now - budgetTime_).count();
  budget_ = std::min(limits_.failureBurst, budget_ + seconds * limits_.failuresPerSecond);
  budgetTime_ = now;
}

// MARK: the table of sources

AuthFailureThrottle::Source* AuthFailureThrottle::find(const PeerSource& address) {
  const auto found = index_.find(address);
  return found == index_.end() ? nullptr : &*found->second;
}

AuthFailureThrottle::Source& AuthFailureThrottle::findOrAdd(const PeerSource& address) {
  // sources_ is kept in recency order with the most recent at the front; a hit moves the source
  // there.
  if (Source* source = find(address)) {
    touch(*source);
    return *source;
  }
  // When every source has connections held or unsettled, none is evicted and the table grows past
  // maxSources.
  if (index_.size() >= limits_.maxSources) {
    // The least recently seen source with no connection waiting or in its handshake; one that
    // has some is never forgotten (their number is bounded by the connections themselves).
    for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
      if (it->unsettled > 0 || !it->held.empty()) continue;
      // An evicted source's unlogged counts move to the overflow totals, so they still reach the
      // shared line.
      if (it->authenticationFailures + it->otherFailures > 0) {
        ++overflowSources_;
        overflowAuthenticationFailures_ += it->authenticationFailures;
        overflowOtherFailures_ += it->otherFailures;
      }
      index_.erase(it->address);
      // std::next(it).base() is the forward iterator to the element the reverse iterator points
      // at.
      sources_.erase(std::next(it).base());
      break;
    }
  }
  sources_.emplace_front(address);
  index_.emplace(address, sources_.begin());
  return sources_.front();
}

void AuthFailureThrottle::touch(Source& source) {
  // splice moves the list node without invalidating the iterator stored in index_.
  const auto it = index_.at(source.address);
  sources_.splice(sources_.begin(), sources_, it);
}

// Returns what remains of the source's backoff alone, ignoring the budget; it is zero for an
// unknown source or one with no steps left.
std::chrono::nanoseconds AuthFailureThrottle::delayFor(const PeerSource& address) {
  std::lock_guard guard(lock_);
  Source* source = find(address);
  if (!source) return Nanoseconds(0);
  const auto now = clock_.monotonicNow();
  forgetQuietFailures(*source, now);
  if (source->failures == 0) return Nanoseconds(0);
  return std::max(Nanoseconds(0), source->lastFailure + delayAfter(source->failures) - now);
}

std::size_t AuthFailureThrottle::rememberedSources() const {
  std::lock_guard guard(lock_);
  return index_.size();
}

std::size_t AuthFailureThrottle::heldConnections() const {
  std::lock_guard guard(lock_);
  return heldTotal_;
}

// MARK: the log

bool AuthFailureThrottle::takeLineAllowance(Nanoseconds now, Work& work) {
  endLineIntervalIfDue(now, work);
  if (linesThisInterval_ >= limits_.maxSourceLinesPerInterval) return false;
  ++linesThisInterval_;
  return true;
}

// The sources that found no room in an interval get one line together once it has ended.
void AuthFailureThrottle::endLineIntervalIfDue(Nanoseconds now, Work& work) {
  if (now - lineIntervalStart_ < limits_.logInterval) return;
  if (overflowSources_ > 0) {
    work.lines.push_back("⚠️ 另有 " + std::to_string(overflowSources_) + " 個來源最近 " +
                         secondsText(limits_.logInterval) + " 秒內" +
                         countsText(overflowAuthenticationFailures_, overflowOtherFailures_));
  }
  overflowSources_ = 0;
  overflowAuthenticationFailures_ = 0;
  overflowOtherFailures_ = 0;
  // The new interval starts at now rather than on a fixed grid.
  lineIntervalStart_ = now;
  linesThisInterval_ = 0;
}

void AuthFailureThrottle::note(Source& source, Event event, std::string line, Nanoseconds now,
                               Work& work) {
  // Refused commands count with authentication failures; only setup failures count as other
  // failures.
  const bool isAuthentication = event != Event::setupFailure;
  // A source's first event opens its window and is logged in full if the interval has room. Events
  // while the window is open are only counted toward its summary.
  if (!source.isWindowOpen) {
    source.isWindowOpen = true;
    source.windowStart = now;
    if (takeLineAllowance(now, work)) {
      work.lines.push_back(std::move(line) + "（來源 " + source.address.text() + "）");
    } else {
      ++overflowSources_;
      (isAuthentication ? overflowAuthenticationFailures_ : overflowOtherFailures_) += 1;
    }
    armLogFlush(now + limits_.logInterval, now);
    return;
  }
  (isAuthentication ? source.authenticationFailures : source.otherFailures) += 1;
}

std::string AuthFailureThrottle::summaryLine(const Source& source) const {
  std::string line = "⚠️ 來源 " + source.address.text() + " 最近 " +
                     secondsText(limits_.logInterval) + " 秒內" +
                     countsText(source.authenticationFailures, source.otherFailures);
  if (source.failures > 0) {
    line += "；其下一次連線延後 " + secondsText(delayAfter(source.failures)) + " 秒";
  }
  return line;
}

void AuthFailureThrottle::flushLogWindows(Nanoseconds now, Work& work) {
  std::optional<Nanoseconds> nextFlush;
  for (auto& source : sources_) {
    if (!source.isWindowOpen) continue;
    if (now - source.windowStart < limits_.logInterval) {
      const auto due = source.windowStart + limits_.logInterval;
      nextFlush = nextFlush ? std::min(*nextFlush, due) : due;
      continue;
    }
    // A window that collected nothing since its last line closes, so the next event is logged in
    // full again.
    if (source.authenticationFailures + source.otherFailures == 0) {
      source.isWindowOpen = false;
      continue;
    }
    if (takeLineAllowance(now, work)) {
      work.lines.push_back(summaryLine(source));
    } else {
      ++overflowSources_;
      overflowAuthenticationFailures_ += source.authenticationFailures;
      overflowOtherFailures_ += source.otherFailures;
    }
    source.authenticationFailures = 0;
    source.otherFailures = 0;
    // A window that logged stays open for another interval, so steady failures yield one summary
    // per interval.
    source.windowStart = now;
    const auto due = now + limits_.logInterval;
    nextFlush = nextFlush ? std::min(*nextFlush, due) : due;
  }
  endLineIntervalIfDue(now, work);
  if (overflowSources_ > 0) {
    const auto due = lineIntervalStart_ + limits_.logInterval;
    nextFlush = nextFlush ? std::min(*nextFlush, due) : due;
  }
  if (nextFlush) armLogFlush(*nextFlush, now);
}

void AuthFailureThrottle::armLogFlush(Nanoseconds at, Nanoseconds now) {
  // Windows close on a coarse grid, so that many sources do not mean many timers.
  if (logFlushAt_ && *logFlushAt_ <= at + logFlushGranularity && !logTimer_.isCancelled()) return;
  logTimer_.cancel();
  logFlushAt_ = at;
  std::weak_ptr<AuthFailureThrottle> weak = weak_from_this();
  logTimer_ = queue_->postAfter(std::max(Nanoseconds(0), at - now), [weak] {
    if (auto self = weak.lock()) self->logFlushDue();
  });
}

void AuthFailureThrottle::logFlushDue() {
  Work work;
  {
    std::lock_guard guard(lock_);
    logFlushAt_.reset();
    flushLogWindows(clock_.monotonicNow(), work);
  }
  run(std::move(work));
}

// Runs with lock_ released. The log, the cut-off hooks and the serve functions are outside code,
// and an attempt released here settles through settled, which takes lock_.
void AuthFailureThrottle::run(Work work) {
  for (auto& line : work.lines) log_(line);
  for (auto& attempt : work.cutOff) attempt->cutOff();
  for (auto& [serve, attempt] : work.serve) serve(std::move(attempt));
  // Dropped serve functions are destroyed here; the attempts in released go when work is destroyed
  // at return.
  work.drop.clear();
}

}  // namespace orvessa
