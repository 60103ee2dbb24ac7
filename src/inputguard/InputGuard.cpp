/*
 * Runs the input guard's poll loop. Each pass waits on the stop eventfd, the listening socket, the
 * one client, the device folder's change descriptor and each held device, then handles what became
 * ready. Client bytes are cut into fixed-size records, and answers go through an output buffer
 * that `flush` drains as the socket allows. A grab either holds every eligible device or releases
 * all of them; while grabbed, rescans add new devices and keys flow to the client.
 */
#include "inputguard/InputGuard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvessa {
namespace {

using Refusal = InputGuardMessage::Refusal;
using Type = InputGuardMessage::Type;

// One non-blocking send whose result is ignored, then the close. MSG_NOSIGNAL keeps a peer that
// already closed from raising SIGPIPE.
void sendAndClose(int fd, const InputGuardMessage& message) {
  const auto bytes = message.encode();
  (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

std::string describeDevice(const std::string& path, const InputDevice& device, InputDeviceKind kind) {
  return path + " (" + device.name() + ", " + std::string(nameOf(kind)) + ")";
}

}  // namespace

InputGuard::InputGuard(InputDeviceLayer& devices, uid_t servedUid, Log log)
    : devices_(devices), servedUid_(servedUid), log_(std::move(log)) {
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

InputGuard::~InputGuard() {
  releaseAll("guard stopping");
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void InputGuard::listenOn(int listeningFd) { listener_ = listeningFd; }

void InputGuard::stop() {
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
}

void InputGuard::run() {
  for (;;) {
    std::uint64_t stops = 0;
    // The eventfd is non-blocking, so this read succeeds only after `stop` wrote to it; otherwise
    // it returns at once.
    if (::read(stopFd_, &stops, sizeof stops) == sizeof stops) break;
    runOnce(std::chrono::milliseconds(-1));
  }
  if (client_ >= 0) dropClient("guard stopping");
}

void InputGuard::runOnce(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.push_back({stopFd_, POLLIN, 0});
  // The order is fixed: stop at index 0, then the listener at 1 when there is one, the client, the
  // change descriptor, and the devices from `devicesAt` on. When no change descriptor is added,
  // `changeAt` equals `devicesAt` and its check below is skipped.
  if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
  if (client_ >= 0) fds.push_back({client_, static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)), 0});
  const std::size_t changeAt = fds.size();
  if (grabbed_ && devices_.changeFd() >= 0) fds.push_back({devices_.changeFd(), POLLIN, 0});
  const std::size_t devicesAt = fds.size();
  std::vector<std::string> paths;
  for (const auto& [path, held] : held_) {
    if (held.device->fd() < 0) continue;
    fds.push_back({held.device->fd(), POLLIN, 0});
    paths.push_back(path);
  }
  // While grabbed the folder is read again every half second, whatever the notices say.
  int wait = static_cast<int>(timeout.count());
  // While grabbed, a timeout of -1 or one longer than the interval becomes 500 ms; 200 ms stays
  // 200 ms.
  if (grabbed_ && (wait < 0 || wait > rescanInterval.count())) wait = static_cast<int>(rescanInterval.count());
  if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
    log_(std::string("poll failed: ") + std::strerror(errno));
    return;
  }
  for (std::size_t i = devicesAt; i < fds.size(); ++i) {
    if (fds[i].revents != 0) readDevice(paths[i - devicesAt]);
  }
  if (client_ >= 0) {
    for (const auto& entry : fds) {
      if (entry.fd != client_ || entry.revents == 0) continue;
      if (entry.revents & POLLOUT) flush();
      if (client_ >= 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR))) readFromClient();
    }
  }
  bool changed = false;
  if (changeAt < devicesAt && fds[changeAt].revents != 0) {
    devices_.drainChanges();
    changed = true;
  }
  // Rescans only while grabbed: on a change notice, or once the interval has passed since the last
  // listing.
  if (grabbed_ && (changed || std::chrono::steady_clock::now() - lastRescan_ >= rescanInterval)) {
    grabNewDevices();
  }
  // Accepted last, so a client dropped earlier in this pass has already freed the slot.
  if (listener_ >= 0 && fds[1].revents != 0) acceptClients();
}

void InputGuard::acceptClients() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    adoptConnection(fd);
  }
}

void InputGuard::adoptConnection(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // Checked in this order: credentials, then uid, then whether a client is already connected. Each
  // refusal sends one record and closes.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    log_(std::string("refused a peer without credentials: ") + std::strerror(errno));
    sendAndClose(fd, InputGuardMessage::refusal(Refusal::notPermitted));
    return;
  }
  const std::string who = "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
  if (peer.uid != servedUid_) {
    log_("refused peer " + who + ": serves uid " + std::to_string(servedUid_) + " only");
    sendAndClose(fd, InputGuardMessage::refusal(Refusal::notPermitted));
    return;
  }
  if (client_ >= 0) {
    log_("refused peer " + who + ": another client is connected");
    sendAndClose(fd, InputGuardMessage::refusal(Refusal::anotherClient));
    return;
  }
  client_ = fd;
  input_.clear();
  output_.clear();
  log_("client connected: " + who);
}

void InputGuard::readFromClient() {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    // recv returning 0 means the peer closed. That, or any error but EAGAIN and EINTR, drops the
    // client and releases its devices.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      dropClient("client gone");
      return;
    }
    if (got < 0) break;
    input_.append(buffer, static_cast<std::size_t>(got));
    // Bytes build up until whole records are there. Two records and part of a third in one read
    // handle two and keep the rest for later.
    while (client_ >= 0 && input_.size() >= InputGuardMessage::size) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(input_.data());
      const auto message = InputGuardMessage::decode(bytes);
      input_.erase(0, InputGuardMessage::size);
      // A record that does not decode is answered with unsupportedVersion, flushed at once, and
      // the connection is dropped.
      if (!message) {
        send(InputGuardMessage::refusal(Refusal::unsupportedVersion));
        flush();
        dropClient("client speaks version " + std::to_string(InputGuardMessage::versionOf(bytes)));
        return;
      }
      handle(*message);
    }
    if (client_ < 0) return;
  }
}

void InputGuard::handle(const InputGuardMessage& message) {
  switch (message.type) {
    case Type::grab:
      // A second grab while grabbed does not rescan; it only repeats the count of held devices.
      if (grabbed_) {
        send({Type::grabbed, 0, static_cast<std::int32_t>(held_.size())});
      } else {
        grabAll();
      }
      break;
    case Type::release:
      releaseAll("client asked");
      send({Type::released, 0, 0});
      break;
    default:
      send(InputGuardMessage::refusal(Refusal::badRequest));
  }
}

void InputGuard::dropClient(const std::string& why) {
  // Devices are released before the socket closes, so none stays grabbed past its client.
  releaseAll(why);
  ::close(client_);
  client_ = -1;
  input_.clear();
  output_.clear();
  log_("client disconnected: " + why);
}

void InputGuard::send(const InputGuardMessage& message, bool droppable) {
  if (client_ < 0) return;
  // At 64 KiB pending, key events are only counted as dropped. Any other message at that point
  // hangs up on the client.
  if (output_.size() >= maxPendingOutput) {
    if (droppable) {
      ++droppedKeys_;
      return;
    }
    // Answers pile up only when the client asks and never reads: it costs no more than this.
    dropClient("client does not read its answers");
    return;
  }
  const auto bytes = message.encode();
  output_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Sent at once as far as the socket allows; the rest waits for POLLOUT, which `runOnce` asks for
  // while `output_` is not empty.
  flush();
}

void InputGuard::flush() {
  while (client_ >= 0 && !output_.empty()) {
    const ssize_t sent = ::send(client_, output_.data(), output_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      // The reading side notices the hang-up and releases.
      output_.clear();
      return;
    }
    output_.erase(0, static_cast<std::size_t>(sent));
  }
}

bool InputGuard::grabOne(const std::string& path, int& failure) {
  failure = 0;
  // Another seat's devices are another person's: not even opened.
  if (const std::string seat = devices_.seatOf(path); seat != InputDeviceLayer::defaultSeat) {
    log_("left alone: " + path + " belongs to " + seat + ", not " + InputDeviceLayer::defaultSeat);
    return false;
  }
  int error = 0;
  auto device = devices_.open(path, error);
  if (!device) {
    // Gone between the listing and the open: nothing to hold.
    if (error != ENOENT && error != ENODEV) {
      log_("could not grab " + path + ": " + std::strerror(error));
      failure = error;
    }
    return false;
  }
  // Opened before classifying because the capabilities come from the open descriptor; a device
  // left free is closed again when `device` goes out of scope.
  const InputDeviceKind kind = classifyInputDevice(device->capabilities());
  const std::string described = describeDevice(path, *device, kind);
  if (!isGrabbedWhileLocked(kind)) {
    log_("left free: " + described);
    return false;
  }
  if (const int refused = device->setGrabbed(true); refused != 0) {
    log_("could not grab " + described + ": " + std::strerror(refused));
    failure = refused;
    return false;
  }
  log_("grabbed " + described);
  held_[path] = Held{std::move(device), kind};
  return true;
}

void InputGuard::grabAll() {
  grabbed_ = true;
  passedOver_.clear();
  droppedKeys_ = 0;
  for (const auto& path : devices_.list()) {
    int failure = 0;
    if (grabOne(path, failure)) continue;
    if (failure != 0) {
      // All or nothing: one device that cannot be grabbed releases those already held. EBUSY
      // answers deviceBusy, and any other errno deviceFailed.
      releaseAll("a device could not be grabbed");
      send(InputGuardMessage::refusal(failure == EBUSY ? Refusal::deviceBusy : Refusal::deviceFailed));
      return;
    }
    // Free, foreign-seat and vanished paths are remembered so rescans neither try nor log them
    // again.
    passedOver_.insert(path);
  }
  lastRescan_ = std::chrono::steady_clock::now();
  // Held with no device, the client is told so: a grab of nothing blocks nothing, and the lock
  // must not say it does (devices that come later are still grabbed).
  log_(held_.empty() ? std::string("holding no device: none that types or points was found")
                     : "holding " + std::to_string(held_.size()) + " devices");
  send({Type::grabbed, 0, static_cast<std::int32_t>(held_.size())});
}

void InputGuard::grabNewDevices() {
  lastRescan_ = std::chrono::steady_clock::now();
  const auto present = devices_.list();
  const std::set<std::string> now(present.begin(), present.end());
  // Paths no longer listed are forgotten, so a device that comes back at the same path is tried
  // again.
  std::erase_if(passedOver_, [&](const std::string& path) { return !now.count(path); });
  for (const auto& path : present) {
    if (held_.count(path) || passedOver_.count(path)) continue;
    int failure = 0;
    if (grabOne(path, failure)) continue;
    passedOver_.insert(path);
    // Unlike `grabAll`, a failure here keeps what is held. The path is passed over, so this
    // refusal, which carries the held count, is sent once.
    if (failure != 0) {
      send(InputGuardMessage::refusal(failure == EBUSY ? Refusal::deviceBusy : Refusal::deviceFailed,
                                      static_cast<std::int32_t>(held_.size())));
    }
  }
}

void InputGuard::releaseAll(const std::string& why) {
  // Not grabbed and nothing held: nothing to release and nothing logged.
  if (!grabbed_ && held_.empty()) return;
  const std::size_t count = held_.size();
  for (auto& [path, held] : held_) {
    held.device->setGrabbed(false);
  }
  held_.clear();  // closing each device ends its grab even where the ioctl above did not
  passedOver_.clear();
  grabbed_ = false;
  if (droppedKeys_ > 0) {
    log_("dropped " + std::to_string(droppedKeys_) + " key events the client did not read");
    droppedKeys_ = 0;
  }
  log_("released " + std::to_string(count) + " devices: " + why);
}

void InputGuard::readDevice(const std::string& path) {
  const auto found = held_.find(path);
  if (found == held_.end()) return;
  std::vector<InputDevice::KeyEvent> keys;
  const bool present = found->second.device->readKeys(keys);
  // Keys are droppable, so a client that stops reading loses keys rather than its connection.
  for (const auto& key : keys) send({Type::key, key.code, key.value}, true);
  if (!present) {
    log_("device gone: " + path);
    // Erasing closes the device. It is not in `passedOver_`, so if it returns at the same path the
    // next rescan grabs it again.
    held_.erase(found);
  }
}

}  // namespace orvessa
