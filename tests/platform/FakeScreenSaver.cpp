/*
 * Serves org.freedesktop.ScreenSaver's Inhibit and UnInhibit on a private bus and logs each call
 * as a line, which calls() returns as a copy. Inhibit hands out cookies counting up from
 * nextCookie_. UnInhibit only records the cookie it is given, whether or not Inhibit issued it.
 */
#include "platform/FakeScreenSaver.h"

#include <sdbus-c++/sdbus-c++.h>

namespace orvessa::test {

FakeScreenSaver::FakeScreenSaver(const std::string& busAddress)
    : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)) {
  connection_->requestName("org.freedesktop.ScreenSaver");
  screenSaver_ = sdbus::createObject(*connection_, "/org/freedesktop/ScreenSaver");
  screenSaver_->registerMethod("Inhibit").onInterface("org.freedesktop.ScreenSaver")
      .implementedAs([this](const std::string& application, const std::string& reason) {
        std::lock_guard guard(lock_);
        // Pre-increment from 41, so the first cookie is 42 and the first entry reads like "Inhibit
        // app|why -> 42".
        const uint32_t cookie = ++nextCookie_;
        calls_.push_back("Inhibit " + application + "|" + reason + " -> " +
                         std::to_string(cookie));
        return cookie;
      });
  screenSaver_->registerMethod("UnInhibit").onInterface("org.freedesktop.ScreenSaver")
      .implementedAs([this](uint32_t cookie) {
        std::lock_guard guard(lock_);
        calls_.push_back("UnInhibit " + std::to_string(cookie));
      });
  screenSaver_->finishRegistration();
  connection_->enterEventLoopAsync();
}

FakeScreenSaver::~FakeScreenSaver() {
  // The object is removed before the event loop stops.
  screenSaver_.reset();
  connection_->leaveEventLoop();
}

std::vector<std::string> FakeScreenSaver::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

}  // namespace orvessa::test
