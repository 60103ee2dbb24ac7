#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "inputguard/InputDeviceKind.h"
#include "inputguard/InputDeviceLayer.h"
#include "inputguard/InputGuardMessage.h"

namespace orvessa {

// The input guard: a root helper that grabs the seat's input devices in the kernel for one
// client, the lock service, and lets them go the moment that client goes away.
//
// - It serves one peer uid (checked with SO_PEERCRED on every connection) and one client at a
//   time; anyone else gets one `refused` record and is hung up on.
// - `grab` takes every device of seat0 that can type or point; the power button, the lid switch
//   and the devices of other seats stay free. If one of them cannot be grabbed (EBUSY: another
//   program holds it) nothing is held and the answer says why. While grabbed, devices that
//   appear are grabbed too (inotify on the device folder, and a rescan every half second in
//   case a notice is missed), and key events of the held devices go to the client.
// - The client's socket closing (an exit, a crash, a kill) releases everything. Devices are
//   opened only while grabbed, so no grab can outlive the client.
// - Every grab, release, refused peer and device that could not be grabbed is logged.
//
// Single-threaded: everything runs on the thread that calls `run` or `runOnce`; only `stop` may
// be called from elsewhere (another thread or a signal handler).
class InputGuard {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr std::chrono::milliseconds rescanInterval{500};
  // Past this much unsent output, key events are dropped, and a client that still asks for more
  // is hung up on.
  static constexpr std::size_t maxPendingOutput = 64 * 1024;

  InputGuard(InputDeviceLayer& devices, uid_t servedUid, Log log);
  ~InputGuard();
  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

  // A listening socket the guard accepts clients from; the guard owns it from now on.
  void listenOn(int listeningFd);
  // A connection accepted elsewhere: checked and served like one the guard accepted.
  void adoptConnection(int fd);

  // Waits at most `timeout` for something to happen and handles what did.
  void runOnce(std::chrono::milliseconds timeout);
  // Until `stop`; lets every device go before returning.
  void run();
  void stop();

  bool hasClient() const { return client_ >= 0; }
  std::size_t heldDevices() const { return held_.size(); }

 private:
  struct Held {
    std::unique_ptr<InputDevice> device;
    InputDeviceKind kind;
  };

  void acceptClients();
  void readFromClient();
  void handle(const InputGuardMessage& message);
  void dropClient(const std::string& why);
  void send(const InputGuardMessage& message, bool droppable = false);
  void flush();
  // The answer to the client's grab: every grabbable device held, or none.
  void grabAll();
  // While grabbed: the devices that came since; false when one could not be grabbed.
  void grabNewDevices();
  // Opens and grabs one device of seat0: true when it is held; false when it stays free, is on
  // another seat, is gone, or (then `failure` holds the errno) could not be grabbed.
  bool grabOne(const std::string& path, int& failure);
  void releaseAll(const std::string& why);
  void readDevice(const std::string& path);

  InputDeviceLayer& devices_;
  uid_t servedUid_;
  Log log_;
  int stopFd_ = -1;
  int listener_ = -1;
  int client_ = -1;
  std::string input_;
  std::string output_;
  bool grabbed_ = false;
  std::size_t droppedKeys_ = 0;
  std::map<std::string, Held> held_;
  // Devices seen while grabbed that stay free (another seat's among them) or could not be
  // grabbed: not tried again until they go away, so each is logged once, not every half second.
  std::set<std::string> passedOver_;
  std::chrono::steady_clock::time_point lastRescan_{};
};

}  // namespace orvessa
