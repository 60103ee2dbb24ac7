/*
 * Answers logind's GetSessionByPID on a private bus and publishes one read-only session object for
 * each distinct session id, so code can map a process to its session and read that session's
 * properties. addProcess fills two maps under lock_: one from pid to session id, and one from
 * session id to the latest LoginSession. The bus thread reads both maps through the method handler
 * and the property getters. A session object is created only the first time its id is seen, and
 * its getters look the record up on every read, so a later addProcess with the same id changes
 * what they return.
 */
#include "platform/FakeLoginSessions.h"

#include <sdbus-c++/sdbus-c++.h>

namespace orvessa::test {
namespace {
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
}  // namespace

FakeLoginSessions::FakeLoginSessions(const std::string& busAddress)
    : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)) {
  // Claims logind's well-known name on this bus so that clients calling logind reach these
  // objects.
  connection_->requestName("org.freedesktop.login1");
  manager_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
  manager_->registerMethod("GetSessionByPID").onInterface(managerInterface).implementedAs(
      [this](uint32_t pid) {
        std::lock_guard guard(lock_);
        // The pid arrives as a D-Bus uint32 and is cast back to pid_t for the lookup.
        const auto found = sessionOfPid_.find(static_cast<pid_t>(pid));
        if (found == sessionOfPid_.end()) {
          // The sdbus::Error thrown here goes back to the caller as a D-Bus error reply with this
          // name.
          throw sdbus::Error("org.freedesktop.login1.NoSessionForPID",
                             "PID " + std::to_string(pid) + " does not belong to any known session");
        }
        // Example: a pid mapped to "c3" answers /org/freedesktop/login1/session/c3.
        return sdbus::ObjectPath("/org/freedesktop/login1/session/" + found->second);
      });
  manager_->finishRegistration();
  // From here on, handlers run on the connection's own thread, which is why every handler takes
  // lock_.
  connection_->enterEventLoopAsync();
}

FakeLoginSessions::~FakeLoginSessions() {
  connection_->leaveEventLoop();
  sessionObjects_.clear();
  manager_.reset();
}

void FakeLoginSessions::addProcess(pid_t pid, const LoginSession& session) {
  bool isNew = false;
  {
    std::lock_guard guard(lock_);
    sessionOfPid_[pid] = session.id;
    // The second member of the result is true only when the id was absent, so a repeated id
    // replaces the stored facts without making a second object.
    isNew = sessions_.insert_or_assign(session.id, session).second;
  }
  if (!isNew) return;
  auto object = sdbus::createObject(*connection_, "/org/freedesktop/login1/session/" + session.id);
  const std::string id = session.id;
  // Copies the current record under lock_ on every call, so each getter reads the latest facts for
  // this id.
  const auto facts = [this, id] {
    std::lock_guard guard(lock_);
    return sessions_.at(id);
  };
  // The id never changes for an object, so its getter returns the captured copy without locking.
  object->registerProperty("Id").onInterface(sessionInterface).withGetter([id] { return id; });
  object->registerProperty("User").onInterface(sessionInterface).withGetter([facts] {
    const LoginSession session = facts();
    // Example: uid 1000 gives (1000, /org/freedesktop/login1/user/_1000).
    return sdbus::Struct<uint32_t, sdbus::ObjectPath>(
        session.uid, sdbus::ObjectPath("/org/freedesktop/login1/user/_" + std::to_string(session.uid)));
  });
  object->registerProperty("Active").onInterface(sessionInterface).withGetter([facts] {
    return facts().active;
  });
  object->registerProperty("Type").onInterface(sessionInterface).withGetter([facts] {
    return facts().type;
  });
  object->registerProperty("Class").onInterface(sessionInterface).withGetter([facts] {
    return facts().sessionClass;
  });
  object->registerProperty("Seat").onInterface(sessionInterface).withGetter([facts] {
    const std::string seat = facts().seat;
    return sdbus::Struct<std::string, sdbus::ObjectPath>(
        seat, sdbus::ObjectPath(seat.empty() ? "/" : "/org/freedesktop/login1/seat/" + seat));
  });
  object->finishRegistration();
  std::lock_guard guard(lock_);
  // The object stays registered while it is held here, until the destructor clears the vector.
  sessionObjects_.push_back(std::move(object));
}

}  // namespace orvessa::test
