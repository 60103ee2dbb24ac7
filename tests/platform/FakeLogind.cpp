/*
 * Serves logind's manager methods PowerOff, Reboot and Inhibit, its PrepareForShutdown signal, and
 * one session object with SetBrightness, all on a private bus. Each call is recorded as a line of
 * text and can be made to answer with a D-Bus error. Every handler records first and checks
 * failWith's table second, so a call that fails still appears in calls(). Inhibit gives the caller
 * the write end of a fresh pipe and keeps the read end. heldInhibitors polls those read ends to
 * count the locks still held, and waitUntilInhibitorsReleased repeats that count. Handlers run on
 * the event-loop thread, so all shared state sits under lock_.
 */
#include "platform/FakeLogind.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <thread>

namespace orvessa::test {
namespace {
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
}  // namespace

FakeLogind::FakeLogind(const std::string& busAddress)
    : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)) {
  connection_->requestName("org.freedesktop.login1");
  manager_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
  manager_->registerMethod("PowerOff").onInterface(managerInterface).implementedAs(
      [this](bool interactive) {
        // Example: PowerOff(true) is recorded as "PowerOff true".
        record(std::string("PowerOff ") + (interactive ? "true" : "false"));
        throwIfFailing("PowerOff");
      });
  manager_->registerMethod("Reboot").onInterface(managerInterface).implementedAs(
      [this](bool interactive) {
        record(std::string("Reboot ") + (interactive ? "true" : "false"));
        throwIfFailing("Reboot");
      });
  manager_->registerMethod("Inhibit").onInterface(managerInterface).implementedAs(
      [this](const std::string& what, const std::string& who, const std::string& why,
             const std::string& mode) {
        record("Inhibit " + what + "|" + who + "|" + why + "|" + mode);
        throwIfFailing("Inhibit");
        // Like logind: the caller holds the lock as long as it keeps its end of a pipe open.
        int ends[2];
        // O_CLOEXEC closes both ends across an exec; a failed pipe2 goes back to the caller as a
        // D-Bus error.
        if (::pipe2(ends, O_CLOEXEC) != 0) throw sdbus::Error("org.test.Error", "pipe failed");
        {
          std::lock_guard guard(lock_);
          // The read end stays open until the destructor, because it is how this object sees
          // whether the caller still holds the write end.
          inhibitorReadEnds_.push_back(ends[0]);
        }
        // adopt_fd gives the write end to the UnixFd without duplicating it, and the reply carries
        // it to the caller.
        return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
      });
  manager_->registerSignal("PrepareForShutdown").onInterface(managerInterface).withParameters<bool>();
  manager_->finishRegistration();

  session_ = sdbus::createObject(*connection_, "/org/freedesktop/login1/session/auto");
  session_->registerMethod("SetBrightness").onInterface(sessionInterface).implementedAs(
      [this](const std::string& subsystem, const std::string& name, uint32_t brightness) {
        record("SetBrightness " + subsystem + " " + name + " " + std::to_string(brightness));
        throwIfFailing("SetBrightness");
      });
  session_->registerProperty("Id").onInterface(sessionInterface).withGetter([] {
    return std::string("c1");
  });
  session_->finishRegistration();
  connection_->enterEventLoopAsync();
}

FakeLogind::~FakeLogind() {
  // The objects are removed before the loop stops; the read ends are closed last, when no Inhibit
  // handler can add more.
  session_.reset();
  manager_.reset();
  connection_->leaveEventLoop();
  for (const int end : inhibitorReadEnds_) ::close(end);
}

void FakeLogind::announceShutdown(bool starting) {
  // Emitted from the calling thread, not from the event loop.
  manager_->emitSignal("PrepareForShutdown").onInterface(managerInterface).withArguments(starting);
}

std::vector<std::string> FakeLogind::calls() const {
  std::lock_guard guard(lock_);
  // Returns a copy, so the caller can inspect it while more calls arrive.
  return calls_;
}

void FakeLogind::failWith(const std::string& method, const std::string& errorName,
                          const std::string& message) {
  std::lock_guard guard(lock_);
  // A later failWith for the same method replaces the earlier error.
  failures_[method] = {errorName, message};
}

int FakeLogind::heldInhibitors() const {
  std::lock_guard guard(lock_);
  int held = 0;
  for (const int end : inhibitorReadEnds_) {
    // Every writer gone: the read end reports end of file (POLLHUP).
    pollfd entry{end, POLLIN, 0};
    // With a zero timeout, poll returns 0 when nothing is pending, which means some holder of the
    // write end keeps it open; once every writer has closed it, POLLHUP makes poll return 1.
    if (::poll(&entry, 1, 0) == 0) ++held;
  }
  return held;
}

bool FakeLogind::waitUntilInhibitorsReleased() const {
  // 300 attempts 10 ms apart, so about three seconds plus the time spent polling.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (heldInhibitors() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void FakeLogind::record(std::string call) {
  std::lock_guard guard(lock_);
  calls_.push_back(std::move(call));
}

void FakeLogind::throwIfFailing(const std::string& method) const {
  std::lock_guard guard(lock_);
  if (auto failure = failures_.find(method); failure != failures_.end()) {
    // The pair holds the error name first and the message second.
    throw sdbus::Error(failure->second.first, failure->second.second);
  }
}

}  // namespace orvessa::test
