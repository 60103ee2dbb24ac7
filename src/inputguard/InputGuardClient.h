#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "inputguard/InputGuardMessage.h"

namespace orvessa {

// The lock service's end of the input guard's socket. Blocking with a time limit for the two
// requests, never blocking for the key events (`fd` is readable when some wait, for the
// owner's event loop). Every failure is one `Error` with a text the lock can show.
//
// The guard holds the devices only as long as this connection is open: `disconnected` (the
// guard was restarted, say) means nothing is held any more; connect and grab again.
//
// Not thread-safe: one owner, one thread (or one serial queue).
class InputGuardClient {
 public:
  static constexpr const char* defaultSocketPath = "/run/orvessa/input-guard.sock";

  enum class Error {
    none,
    notInstalled,   // no socket, or nobody listening on it
    notPermitted,   // the guard serves another user, or the socket's permissions keep us out
    anotherClient,  // the guard already has a client
    deviceBusy,     // the kernel refused a grab: another program holds a device
    deviceFailed,   // a grab failed for another reason
    disconnected,   // the guard hung up
    timedOut,       // no answer in time
    protocol,       // an answer we do not understand
  };

  struct KeyEvent {
    unsigned short code = 0;
    int value = 0;
    bool operator==(const KeyEvent&) const = default;
  };

  static std::string_view describe(Error error);

  explicit InputGuardClient(std::string socketPath = defaultSocketPath);
  ~InputGuardClient();
  InputGuardClient(const InputGuardClient&) = delete;
  InputGuardClient& operator=(const InputGuardClient&) = delete;

  Error connect();
  bool isConnected() const { return fd_ >= 0; }
  void disconnect();

  // Every keyboard, mouse, touchpad, touchscreen and tablet held; `held` says how many.
  Error grab(std::chrono::milliseconds timeout, int* held = nullptr);
  Error release(std::chrono::milliseconds timeout);
  // The key events that have arrived, without waiting. An error when the guard has hung up, or
  // when it says that a device plugged in since could not be grabbed (the others stay held).
  Error receive(std::vector<KeyEvent>& keys);
  int fd() const { return fd_; }

 private:
  Error request(InputGuardMessage::Type type, InputGuardMessage::Type answer,
                std::chrono::milliseconds timeout, int* value);
  // Reads what is there into `input_`; false when the guard hung up.
  bool fill();
  // The next whole record of `input_`, key events set aside into `keys_`.
  bool next(InputGuardMessage& message);

  std::string path_;
  int fd_ = -1;
  std::string input_;
  std::vector<KeyEvent> keys_;
};

}  // namespace orvessa
