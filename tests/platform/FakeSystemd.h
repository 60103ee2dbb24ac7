#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace orvessa::test {

// A stand-in for systemd's manager on a private bus: StartUnit, Subscribe, GetUnit, the
// JobRemoved signal, and one unit object whose service reports ExecMainStatus. It records every
// call and starts nothing. A job ends at once with the result set (its JobRemoved goes out
// before StartUnit's reply, the order a fast unit can have), or never.
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& busAddress);
  ~FakeSystemd();

  // Every call so far, as "StartUnit orvessa-update-install.service replace", "Subscribe".
  std::vector<std::string> calls() const;
  // From now on a job ends with `result` ("done", "failed", ...) and the unit's main process
  // with `status`, which is an exit status for `code` 1 (CLD_EXITED) and a signal's number for
  // 2 (CLD_KILLED); none: jobs never end.
  void endJobsWith(std::optional<std::string> result, std::int32_t status = 0,
                   std::int32_t code = 1);
  // Makes `method` answer with this D-Bus error from now on.
  void failWith(const std::string& method, const std::string& errorName,
                const std::string& message);

 private:
  void record(std::string call);
  void throwIfFailing(const std::string& method) const;

  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::map<std::string, std::pair<std::string, std::string>> failures_;
  std::optional<std::string> result_ = "done";
  std::int32_t status_ = 0;
  std::int32_t code_ = 1;
  std::uint32_t nextJob_ = 1;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> manager_;
  std::unique_ptr<sdbus::IObject> unit_;
};

}  // namespace orvessa::test
