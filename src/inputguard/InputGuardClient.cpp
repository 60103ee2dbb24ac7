/*
 * Connects the lock service to the input guard over a non-blocking Unix stream socket and turns
 * its 8-byte records into `Error` values and key events. `request` sends one record and then polls
 * until the wanted answer, a deciding refusal, a hang-up or the deadline. Inside that loop, `fill`
 * drains whatever bytes are waiting into `input_`, and `next` cuts them into whole records,
 * setting key records aside in `keys_`. `receive` empties the same two buffers without waiting.
 * `connect` must come first; until it succeeds every request and `receive` reports `disconnected`.
 */
#include "inputguard/InputGuardClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvessa {
namespace {

using Type = InputGuardMessage::Type;
using Refusal = InputGuardMessage::Refusal;

// `unsupportedVersion`, `badRequest` and any code outside the enum all fall to `protocol`.
InputGuardClient::Error errorFor(std::uint16_t code) {
  switch (static_cast<Refusal>(code)) {
    case Refusal::notPermitted: return InputGuardClient::Error::notPermitted;
    case Refusal::anotherClient: return InputGuardClient::Error::anotherClient;
    case Refusal::deviceBusy: return InputGuardClient::Error::deviceBusy;
    case Refusal::deviceFailed: return InputGuardClient::Error::deviceFailed;
    default: return InputGuardClient::Error::protocol;
  }
}

}  // namespace

std::string_view InputGuardClient::describe(Error error) {
  switch (error) {
    case Error::none: return "ok";
    case Error::notInstalled: return "guard not installed";
    case Error::notPermitted: return "guard refused this user";
    case Error::anotherClient: return "guard serves another client";
    case Error::deviceBusy: return "device busy";
    case Error::deviceFailed: return "device could not be grabbed";
    case Error::disconnected: return "guard went away";
    case Error::timedOut: return "guard did not answer";
    case Error::protocol: return "guard speaks another version";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stray integer.
  return "guard failed";
}

InputGuardClient::InputGuardClient(std::string socketPath) : path_(std::move(socketPath)) {}

InputGuardClient::~InputGuardClient() { disconnect(); }

// Clearing both buffers keeps half-read bytes or unread keys of a closed connection from showing
// up after the next `connect`.
void InputGuardClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  input_.clear();
  keys_.clear();
}

InputGuardClient::Error InputGuardClient::connect() {
  // Any previous socket is closed first, so calling `connect` again starts from nothing.
  disconnect();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL in `sun_path`; a longer one cannot name a
  // listening guard.
  if (path_.size() >= sizeof address.sun_path) return Error::notInstalled;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::notInstalled;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    // The socket file's permissions kept this user out, which is told apart from a socket that is
    // simply absent.
    if (error == EACCES || error == EPERM) return Error::notPermitted;
    // A full backlog: a guard is there but does not answer.
    return error == EAGAIN ? Error::timedOut : Error::notInstalled;
  }
  fd_ = fd;
  return Error::none;
}

bool InputGuardClient::fill() {
  char buffer[512];
  for (;;) {
    // Loops until `recv` would block. A return of 0 is the guard hanging up; any errno other than
    // EAGAIN or EINTR counts as a hang-up too. Bytes read before either stay in `input_`.
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      input_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    return got < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

bool InputGuardClient::next(InputGuardMessage& message) {
  // A partial trailing record stays in `input_` until the rest of its bytes arrive.
  while (input_.size() >= InputGuardMessage::size) {
    const auto decoded = InputGuardMessage::decode(reinterpret_cast<const std::uint8_t*>(input_.data()));
    // The record is consumed even when it fails to decode, so one bad record cannot be met again.
    input_.erase(0, InputGuardMessage::size);
    if (!decoded) {
      // A record of another version is handed on as a refusal, which `request` and `receive` map
      // to `protocol`.
      message = InputGuardMessage::refusal(Refusal::unsupportedVersion);
      return true;
    }
    // Key records are never returned here; `receive` hands them over later, including those that
    // arrived while a request was waiting.
    if (decoded->type == Type::key) {
      keys_.push_back({decoded->code, decoded->value});
      continue;
    }
    message = *decoded;
    return true;
  }
  return false;
}

InputGuardClient::Error InputGuardClient::request(Type type, Type answer,
                                                  std::chrono::milliseconds timeout, int* value) {
  if (fd_ < 0) return Error::disconnected;
  const auto bytes = InputGuardMessage{type, 0, 0}.encode();
  // `MSG_NOSIGNAL` turns a closed peer into an error return instead of SIGPIPE. A short send is
  // treated like a failed one.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    // A guard that refused us may already have hung up; its record says why.
    if (!fill()) {
      InputGuardMessage message;
      if (next(message) && message.type == Type::refused) return errorFor(message.code);
      return Error::disconnected;
    }
  }
  // The deadline is fixed once, so all the polls together wait no longer than `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reading happens before parsing, so a refusal sent just before a hang-up is still seen and
    // reported instead of `disconnected`.
    const bool open = fill();
    InputGuardMessage message;
    while (next(message)) {
      if (message.type == answer) {
        if (value != nullptr) *value = message.value;
        return Error::none;
      }
      if (message.type == Type::refused) {
        const Error error = errorFor(message.code);
        if (message.code == static_cast<std::uint16_t>(Refusal::unsupportedVersion)) return Error::protocol;
        // A refusal of a hot-plugged device that came before our answer is not the answer.
        if (type == Type::grab || error == Error::notPermitted || error == Error::anotherClient) {
          return error;
        }
      }
    }
    // A hang-up is reported only after every buffered record has been looked at.
    if (!open) return Error::disconnected;
    // Example: a 500 ms timeout with 120 ms already spent leaves a 380 ms poll. The poll's result
    // is ignored because the next pass reads and checks again either way.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::timedOut;
    pollfd entry{fd_, POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(left.count()));
  }
}

InputGuardClient::Error InputGuardClient::grab(std::chrono::milliseconds timeout, int* held) {
  return request(Type::grab, Type::grabbed, timeout, held);
}

InputGuardClient::Error InputGuardClient::release(std::chrono::milliseconds timeout) {
  return request(Type::release, Type::released, timeout, nullptr);
}

InputGuardClient::Error InputGuardClient::receive(std::vector<KeyEvent>& keys) {
  if (fd_ < 0) return Error::disconnected;
  // Only the last refusal among the drained records is kept, and key records end up in `keys_`.
  const bool open = fill();
  Error error = Error::none;
  InputGuardMessage message;
  while (next(message)) {
    if (message.type == Type::refused) error = errorFor(message.code);
  }
  // New keys are appended after anything the caller's vector already holds.
  keys.insert(keys.end(), keys_.begin(), keys_.end());
  keys_.clear();
  // A refusal outranks a hang-up that came with it.
  if (error != Error::none) return error;
  return open ? Error::none : Error::disconnected;
}

}  // namespace orvessa
