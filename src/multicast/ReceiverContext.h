#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvessa {

// The state of one receiver start, shared by the transport (which stops it) and its receive
// thread (which owns and finally closes the descriptors). `fdLock` makes "shut the socket down"
// (the transport's `stop()`, any thread) and "close both descriptors" (the thread, on its way out)
// mutually exclusive, so a descriptor is closed exactly once and never touched after closing.
class ReceiverContext {
 public:
  ReceiverContext(std::uint64_t generation, int fd, int wakeReadFD);
  // Closes the descriptors when no thread ever did (the thread could not be created).
  ~ReceiverContext();
  ReceiverContext(const ReceiverContext&) = delete;
  ReceiverContext& operator=(const ReceiverContext&) = delete;

  const std::uint64_t generation;  // the transport's `recvGeneration` at this start
  const int fd;                    // the receiver socket
  const int wakeReadFD;            // read end of the wake pipe
  // The receive thread; written by `startReceiver` under the transport's `recvLock` before the
  // thread can pass its first check, read under the same lock by `stop()`.
  std::thread::id thread;

  // Shuts the socket down in both directions unless it is already closed; a blocked wait or
  // receive on it returns at once.
  void shutDownSocket();
  // Closes the socket and the wake pipe's read end, once.
  void closeDescriptors();

  // The completion group: entered at creation, left once when the receive thread ends.
  void leaveDoneGroup();
  // True when the group was left within `limit`.
  bool waitForDone(std::chrono::milliseconds limit);

 private:
  std::mutex fdLock;
  bool fdClosed = false;

  std::mutex doneLock_;
  std::condition_variable doneChanged_;
  bool done_ = false;
};

}  // namespace orvessa
