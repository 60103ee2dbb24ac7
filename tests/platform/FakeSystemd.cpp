/*
 * Serves systemd's Manager methods Subscribe, StartUnit and GetUnit, the JobRemoved signal, and
 * one service unit object on a private bus. Each call is recorded and can be made to answer with a
 * configured D-Bus error. StartUnit numbers its jobs from nextJob_ and, when a result is set,
 * emits JobRemoved for the job before returning, so the signal goes out ahead of the reply.
 * GetUnit always names the same unit object, whose getters return the status and code last set by
 * endJobsWith. Handlers run on the event-loop thread, so all shared state sits under lock_.
 */
#include "platform/FakeSystemd.h"

#include <sdbus-c++/sdbus-c++.h>

namespace orvessa::test {
namespace {
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* serviceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* unitPath = "/org/freedesktop/systemd1/unit/orvessa_2dupdate_2dinstall_2eservice";
}  // namespace

FakeSystemd::FakeSystemd(const std::string& busAddress)
    : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)) {
  connection_->requestName("org.freedesktop.systemd1");
  manager_ = sdbus::createObject(*connection_, "/org/freedesktop/systemd1");
  manager_->registerMethod("Subscribe").onInterface(managerInterface).implementedAs([this] {
    record("Subscribe");
    throwIfFailing("Subscribe");
  });
  manager_->registerMethod("StartUnit").onInterface(managerInterface).implementedAs(
      [this](const std::string& unit, const std::string& mode) {
        record("StartUnit " + unit + " " + mode);
        // Runs before a job number is taken, so a failed StartUnit uses no number.
        throwIfFailing("StartUnit");
        std::optional<std::string> result;
        sdbus::ObjectPath job;
        {
          std::lock_guard guard(lock_);
          result = result_;
          // The result and job number are taken together under lock_, and the signal is sent after
          // the lock is released. Example: the first call gets job/1 and the next job/2, whether
          // or not a signal goes out.
          job = "/org/freedesktop/systemd1/job/" + std::to_string(nextJob_++);
        }
        if (result) {
          // The arguments are id 1 for every job, the job path, the unit name and the result, such
          // as "done"; with no result set, nothing is sent and the job never ends.
          manager_->emitSignal("JobRemoved").onInterface(managerInterface).withArguments(
              std::uint32_t{1}, job, unit, *result);
        }
        return job;
      });
  manager_->registerMethod("GetUnit").onInterface(managerInterface).implementedAs(
      [this](const std::string& unit) {
        record("GetUnit " + unit);
        throwIfFailing("GetUnit");
        // The requested unit name is ignored, and the answer is always the same path.
        return sdbus::ObjectPath(unitPath);
      });
  manager_->registerSignal("JobRemoved")
      .onInterface(managerInterface)
      .withParameters<std::uint32_t, sdbus::ObjectPath, std::string, std::string>();
  manager_->finishRegistration();

  unit_ = sdbus::createObject(*connection_, unitPath);
  unit_->registerProperty("ExecMainStatus").onInterface(serviceInterface).withGetter([this] {
    std::lock_guard guard(lock_);
    return status_;
  });
  unit_->registerProperty("ExecMainCode").onInterface(serviceInterface).withGetter([this] {
    std::lock_guard guard(lock_);
    return code_;
  });
  unit_->finishRegistration();
  connection_->enterEventLoopAsync();
}

FakeSystemd::~FakeSystemd() {
  // Objects are removed before the event loop stops.
  unit_.reset();
  manager_.reset();
  connection_->leaveEventLoop();
}

std::vector<std::string> FakeSystemd::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

void FakeSystemd::endJobsWith(std::optional<std::string> result, std::int32_t status,
                              std::int32_t code) {
  std::lock_guard guard(lock_);
  // A nullopt result makes later StartUnit calls emit no JobRemoved.
  result_ = std::move(result);
  status_ = status;
  code_ = code;
}

void FakeSystemd::failWith(const std::string& method, const std::string& errorName,
                           const std::string& message) {
  std::lock_guard guard(lock_);
  failures_[method] = {errorName, message};
}

void FakeSystemd::record(std::string call) {
  std::lock_guard guard(lock_);
  calls_.push_back(std::move(call));
}

void FakeSystemd::throwIfFailing(const std::string& method) const {
  std::lock_guard guard(lock_);
  if (auto failure = failures_.find(method); failure != failures_.end()) {
    // The pair holds the error name first and the message second.
    throw sdbus::Error(failure->second.first, failure->second.second);
  }
}

}  // namespace orvessa::test
