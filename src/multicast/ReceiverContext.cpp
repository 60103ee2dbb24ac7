/*
 * Holds one receiver start's descriptors and completion flag. Shutting down and closing both take
 * fdLock and check fdClosed, so a shutdown from another thread never reaches a descriptor the
 * receive thread has already closed. Leaving the done group sets done_ and wakes every waiter.
 */
#include "multicast/ReceiverContext.h"

#include <sys/socket.h>
#include <unistd.h>

namespace orvessa {

ReceiverContext::ReceiverContext(std::uint64_t generation, int fd, int wakeReadFD)
    : generation(generation), fd(fd), wakeReadFD(wakeReadFD) {}

ReceiverContext::~ReceiverContext() { closeDescriptors(); }

void ReceiverContext::shutDownSocket() {
  std::lock_guard guard(fdLock);
  if (!fdClosed && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ReceiverContext::closeDescriptors() {
  std::lock_guard guard(fdLock);
  if (fdClosed) return;
  if (fd >= 0) ::close(fd);
  if (wakeReadFD >= 0) ::close(wakeReadFD);
  fdClosed = true;
}

void ReceiverContext::leaveDoneGroup() {
  {
    std::lock_guard guard(doneLock_);
    done_ = true;
  }
  // Notifying after the lock is released lets woken waiters take it at once.
  doneChanged_.notify_all();
}

bool ReceiverContext::waitForDone(std::chrono::milliseconds limit) {
  std::unique_lock guard(doneLock_);
  return doneChanged_.wait_for(guard, limit, [this] { return done_; });
}

}  // namespace orvessa
