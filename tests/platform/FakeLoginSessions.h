#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system/LoginSession.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace orvessa::test {

// A stand-in for logind's session records on a private bus: Manager.GetSessionByPID and, for
// each session added, an object with the Id, User, Active, Type, Class and Seat properties.
// A process with no session gets logind's NoSessionForPID error.
class FakeLoginSessions {
 public:
  explicit FakeLoginSessions(const std::string& busAddress);
  ~FakeLoginSessions();

  // `pid` belongs to `session` from now on (a session object is made on first use of its id).
  void addProcess(pid_t pid, const LoginSession& session);

 private:
  mutable std::mutex lock_;
  std::map<pid_t, std::string> sessionOfPid_;
  std::map<std::string, LoginSession> sessions_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> manager_;
  std::vector<std::unique_ptr<sdbus::IObject>> sessionObjects_;
};

}  // namespace orvessa::test
