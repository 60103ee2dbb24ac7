#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace orvessa::test {

// A stand-in for logind on a private bus: the manager's PowerOff, Reboot and Inhibit, its
// PrepareForShutdown signal, and a
// session ("auto") with SetBrightness. It records every call; nothing is ever powered off.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& busAddress);
  ~FakeLogind();

  // Sends PrepareForShutdown(starting), as logind does before a power-off and when one is
  // called off.
  void announceShutdown(bool starting);
  // Every call so far, as "PowerOff false", "Inhibit idle|Orvessa|why|block",
  // "SetBrightness backlight intel_backlight 469".
  std::vector<std::string> calls() const;
  // Makes `method` answer with this D-Bus error from now on.
  void failWith(const std::string& method, const std::string& errorName,
                const std::string& message);
  // How many inhibitor locks handed out are still held by their callers.
  int heldInhibitors() const;
  // True once every lock handed out has been released, within a few seconds. (Our copy of the
  // descriptor leaves with the reply a moment after the caller has it.)
  bool waitUntilInhibitorsReleased() const;

 private:
  void record(std::string call);
  void throwIfFailing(const std::string& method) const;

  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::map<std::string, std::pair<std::string, std::string>> failures_;
  std::vector<int> inhibitorReadEnds_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> manager_;
  std::unique_ptr<sdbus::IObject> session_;
};

}  // namespace orvessa::test
