#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/AuthAttempt.h"
#include "net/PeerSource.h"
#include "runtime/Clock.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

// Makes failed authentication cost the one who fails, not the class. A failure is a TLS
// handshake in which the peer offered a key that is not ours, or a control message whose
// classroom tag does not verify. Per source address (PeerSource):
//   - after n failures, the source's next connection waits firstDelay × 2^(n-1), at most
//     maxDelay, counted from its last failure, and only one of its connections at a time is in
//     its handshake; every quiet `quietStep` takes one failure off its record;
//   - connections waiting are held unopened (no handshake, no TLS session), at most
//     `maxHeldPerSource` per source and `maxHeldTotal` in all; extras are closed.
// Across all sources, failures may use `failuresPerSecond` (with a burst of `failureBurst`):
// beyond that, sources with failures on record wait for the budget too. A source with no record
// (the teacher, normally) is served at once, up to `maxUnsettledPerNewSource` handshakes at a
// time; beyond that its oldest unfinished handshake gives way to the new connection, so that
// idle connections from an address cannot keep a teacher at the same address out. At most `maxSources` sources are remembered; the least recently seen idle one is
// forgotten first, so a flood of addresses cannot grow the table.
//
// The log gets one line per source per `logInterval`: the first failure's own line, then, while
// failures go on, one line with the source and the counts; beyond `maxSourceLinesPerInterval`
// such lines in an interval, the rest are summed in one line.
//
// Any thread: one mutex guards the state; connections are served (and lines logged) outside it,
// by the caller of `offer` when served at once, otherwise on `queue`, where the timers run.
class AuthFailureThrottle : public std::enable_shared_from_this<AuthFailureThrottle> {
 public:
  struct Limits {
    std::chrono::nanoseconds firstDelay = std::chrono::milliseconds(250);
    std::chrono::nanoseconds maxDelay = std::chrono::seconds(32);
    std::chrono::nanoseconds quietStep = std::chrono::seconds(60);
    double failuresPerSecond = 10;
    double failureBurst = 10;
    std::size_t maxSources = 4096;
    std::size_t maxHeldPerSource = 4;
    std::size_t maxHeldTotal = 256;
    // A source counts as new again only this long after its last failure, however far its
    // delay has worn down: cycling through a few hundred addresses buys little.
    std::chrono::nanoseconds recordKept = std::chrono::minutes(15);
    std::size_t maxUnsettledPerNewSource = 2;
    std::chrono::nanoseconds logInterval = std::chrono::seconds(60);
    std::size_t maxSourceLinesPerInterval = 32;
  };

  // Hands the connection on with its attempt, to be settled by the connection's transport.
  using Serve = std::function<void(std::shared_ptr<AuthAttempt>)>;
  using LogLine = std::function<void(const std::string&)>;

  // Timers on `queue`; lines to the diagnostic log, or to `log` when given.
  static std::shared_ptr<AuthFailureThrottle> make(std::shared_ptr<SerialQueue> queue,
                                                   const Clock& clock);
  static std::shared_ptr<AuthFailureThrottle> make(std::shared_ptr<SerialQueue> queue,
                                                   const Clock& clock, Limits limits,
                                                   LogLine log);
  ~AuthFailureThrottle();

  // Serves the connection now or holds it; dropping `serve` unrun closes it. Without a source
  // (the system could not say) the connection is served at once, unfollowed.
  void offer(std::optional<PeerSource> source, Serve serve);

  // The delay the source's next connection would wait now, budget aside.
  std::chrono::nanoseconds delayFor(const PeerSource& source);
  std::size_t rememberedSources() const;
  std::size_t heldConnections() const;
  const Limits& limits() const { return limits_; }

 private:
  struct PrivateTag {};

 public:
  AuthFailureThrottle(PrivateTag, std::shared_ptr<SerialQueue> queue, const Clock& clock,
                      Limits limits, LogLine log);

 private:
  friend class AuthAttempt;

  enum class Event { authenticationFailure, refusedCommand, setupFailure };

  struct Held {
    Serve serve;
    std::uint64_t order;
  };
  struct Source {
    explicit Source(PeerSource source) : address(source) {}
    PeerSource address;
    int failures = 0;
    std::chrono::nanoseconds lastFailure{0};
    // Where the quiet since the last failure was last counted in steps taken off.
    std::chrono::nanoseconds quietCountedFrom{0};
    bool hasFailed = false;  // ever: with lastFailure, whether it still counts as new
    int unsettled = 0;
    // A new source's unsettled attempts, oldest first, for the oldest to give way.
    std::deque<std::weak_ptr<AuthAttempt>> unsettledAttempts;
    std::deque<Held> held;
    // The log window: open since `windowStart` once a line was written for this source.
    bool isWindowOpen = false;
    std::chrono::nanoseconds windowStart{0};
    std::size_t authenticationFailures = 0;
    std::size_t otherFailures = 0;
  };
  using SourceList = std::list<Source>;

  // Outside the lock: connections to serve, closures to drop, lines to write.
  struct Work {
    std::vector<std::pair<Serve, std::shared_ptr<AuthAttempt>>> serve;
    std::vector<Serve> drop;
    std::vector<std::shared_ptr<AuthAttempt>> cutOff;
    std::vector<std::shared_ptr<AuthAttempt>> released;
    std::vector<std::string> lines;
  };

  // From the attempts.
  void settled(const PeerSource& source, bool wasReserved, AuthAttempt::Outcome outcome,
               std::string line);
  void commandRefused(const PeerSource& source, std::string line);

  // Under lock_.
  Source* find(const PeerSource& address);
  Source& findOrAdd(const PeerSource& address);
  void touch(Source& source);
  void refillBudget(std::chrono::nanoseconds now);
  void forgetQuietFailures(Source& source, std::chrono::nanoseconds now);
  void recordFailure(Source& source, std::chrono::nanoseconds now);
  bool hasRecord(const Source& source, std::chrono::nanoseconds now) const;
  // A new source's oldest unsettled attempt that can be cut off, taken from the list.
  std::shared_ptr<AuthAttempt> takeOldestCuttable(Source& source, Work& work);
  std::chrono::nanoseconds delayAfter(int failures) const;
  std::optional<std::chrono::nanoseconds> servableAt(Source& source, std::chrono::nanoseconds now);
  std::shared_ptr<AuthAttempt> startAttempt(Source& source, std::chrono::nanoseconds now);
  void serveHeld(std::chrono::nanoseconds now, Work& work);
  void note(Source& source, Event event, std::string line, std::chrono::nanoseconds now,
            Work& work);
  void flushLogWindows(std::chrono::nanoseconds now, Work& work);
  void armWake(std::chrono::nanoseconds at, std::chrono::nanoseconds now);
  void armLogFlush(std::chrono::nanoseconds at, std::chrono::nanoseconds now);
  bool takeLineAllowance(std::chrono::nanoseconds now, Work& work);
  void endLineIntervalIfDue(std::chrono::nanoseconds now, Work& work);
  std::string summaryLine(const Source& source) const;

  void run(Work work);
  void wake();
  void logFlushDue();

  const std::shared_ptr<SerialQueue> queue_;
  const Clock& clock_;
  const Limits limits_;
  const LogLine log_;

  mutable std::mutex lock_;
  SourceList sources_;  // most recently seen first
  std::unordered_map<PeerSource, SourceList::iterator, PeerSource::Hash> index_;
  std::size_t heldTotal_ = 0;
  std::uint64_t nextOrder_ = 0;
  double budget_;
  std::chrono::nanoseconds budgetTime_{0};
  TimerHandle wakeTimer_;
  std::optional<std::chrono::nanoseconds> wakeAt_;
  TimerHandle logTimer_;
  std::optional<std::chrono::nanoseconds> logFlushAt_;
  // The lines written in the current log interval, and failures of sources past the allowance.
  std::chrono::nanoseconds lineIntervalStart_{0};
  std::size_t linesThisInterval_ = 0;
  std::size_t overflowSources_ = 0;
  std::size_t overflowAuthenticationFailures_ = 0;
  std::size_t overflowOtherFailures_ = 0;
};

}  // namespace orvessa
