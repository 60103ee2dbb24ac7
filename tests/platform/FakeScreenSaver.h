#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace orvessa::test {

// A stand-in for the desktop's org.freedesktop.ScreenSaver on a private bus; records every
// Inhibit ("Inhibit app|reason -> cookie") and UnInhibit ("UnInhibit cookie").
class FakeScreenSaver {
 public:
  explicit FakeScreenSaver(const std::string& busAddress);
  ~FakeScreenSaver();

  std::vector<std::string> calls() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  uint32_t nextCookie_ = 41;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> screenSaver_;
};

}  // namespace orvessa::test
