// A guard serving a socket in a test's folder from a thread of its own, as the real one serves
// its socket from its own process.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>

#include "inputguard/InputDeviceLayer.h"
#include "inputguard/InputGuard.h"
#include "inputguard/ListeningSocket.h"

namespace orvessa::test {

class GuardOnThread {
 public:
  GuardOnThread() = default;
  GuardOnThread(const GuardOnThread&) = delete;
  GuardOnThread& operator=(const GuardOnThread&) = delete;
  ~GuardOnThread() { stop(); }

  // Listens at `socketPath` and serves the peers of uid `served` until stopped.
  void start(InputDeviceLayer& devices, const std::string& socketPath, uid_t served) {
    std::string error;
    const int listener = ListeningSocket::atPath(socketPath, error);
    ASSERT_GE(listener, 0) << error;
    guard_ = std::make_unique<InputGuard>(devices, served, [](const std::string&) {});
    guard_->listenOn(listener);
    thread_ = std::thread([this] { guard_->run(); });
  }

  void stop() {
    if (!guard_) return;
    guard_->stop();
    thread_.join();
    guard_.reset();
  }

 private:
  std::unique_ptr<InputGuard> guard_;
  std::thread thread_;
};

}  // namespace orvessa::test
