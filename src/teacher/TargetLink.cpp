
/*
 * Owns one peer connection to a student and turns its callbacks, which run on the command queue,
 * into state that the main thread reads under `lock_`. That state is: readiness, loss, the first
 * failure reason, an inbox of messages, the first hello and helloAck, and a count of keyframe
 * requests. The waits block on `changed_`, which is notified when readiness, loss or the inbox
 * changes. `finish` and `close` start closing the connection and then wait for the loss callback
 * to report it.
 */
#include "teacher/TargetLink.h"

#include <algorithm>
#include <utility>

#include "runtime/WorkerPool.h"
#include "teacher/TextFormat.h"

namespace orvessa {

std::shared_ptr<TargetLink> TargetLink::open(TargetAddress address,
                                             std::shared_ptr<SerialQueue> commandQueue,
                                             OnMessage onMessage) {
  auto link = std::make_shared<TargetLink>(PrivateTag{}, address, std::move(onMessage));
  link->connection_ = PeerConnection::connectTo(WorkerPool::shared(), address.host, address.port, std::move(commandQueue));
  // The callbacks hold only a weak pointer. The link owns the connection, which is given the
  // callbacks, so a strong pointer would form a cycle. A callback that runs after the link is gone
  // simply returns.
  std::weak_ptr<TargetLink> weak = link;
  PeerConnection::Callbacks callbacks;
  callbacks.onStateChange = [weak](const TransportState& state) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->lock_);
    if (state.isReady()) self->ready_ = true;
    // Only the first reason is kept; a later failure or error does not overwrite it.
    if (state.kind == TransportState::Kind::failed && self->failure_.empty()) {
      self->failure_ = state.error;
    }
    self->changed_.notify_all();
  };
  callbacks.onCommand = [weak](const CommandMessage& message) {
    if (auto self = weak.lock()) self->received(message);
  };
  callbacks.onKeyframeNeeded = [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->lock_);
    // A keyframe the link itself wants counts the same as one the student asks for.
    ++self->keyframeRequests_;
  };
  callbacks.onConnectionLost = [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->lock_);
    self->lost_ = true;
    self->changed_.notify_all();
  };
  callbacks.onError = [weak](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->lock_);
    if (self->failure_.empty()) self->failure_ = error;
  };
  link->connection_->setCallbacks(std::move(callbacks));
  link->connection_->start();
  return link;
}

TargetLink::TargetLink(PrivateTag, TargetAddress address, OnMessage onMessage)
    : address_(std::move(address)), onMessage_(std::move(onMessage)) {}

TargetLink::~TargetLink() {
  if (connection_) connection_->close();
}

std::string TargetLink::label() const {
  std::lock_guard guard(lock_);
  if (studentHello_ && !studentHello_->senderName().empty()) {
    return address_.label() + " (" + studentHello_->senderName() + ")";
  }
  return address_.label();
}

void TargetLink::received(const CommandMessage& message) {
  {
    std::lock_guard guard(lock_);
    // Only the first hello and helloAck are kept here; they are also queued in the inbox for
    // `waitFor`.
    if (message.type() == CommandType::hello && !studentHello_) studentHello_ = message;
    if (message.type() == CommandType::helloAck && !studentHelloAck_) studentHelloAck_ = message;
    if (message.type() == CommandType::requestKeyframe) {
      // Counted, not kept: nothing waits for one, and a long stream would keep every request.
      ++keyframeRequests_;
    } else {
      inbox_.push_back(message);
      changed_.notify_all();
    }
  }
  // Called after the lock is released, so the handler may call back into the link (for example
  // `label`) without deadlocking on `lock_`.
  if (onMessage_) onMessage_(*this, message);
}

std::optional<std::string> TargetLink::waitUntilReady(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  // The predicate makes spurious wakeups harmless; a timeout just falls through to the checks
  // below.
  changed_.wait_for(guard, timeout, [&] { return ready_ || lost_; });
  // A link that became ready and was then lost counts as not ready.
  if (ready_ && !lost_) return std::nullopt;
  if (!failure_.empty()) return failure_;
  if (lost_) return std::string("connection closed");
  return "no connection within " + decimalText(timeout.count() / 1000.0, 1) + " s";
}

std::optional<CommandMessage> TargetLink::waitFor(CommandType type,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  std::optional<CommandMessage> found;
  // The predicate both searches the inbox and removes the match, so no other wait can take the
  // same message. A message already queued returns at once without waiting, and a loss ends the
  // wait with nothing.
  changed_.wait_for(guard, timeout, [&] {
    const auto match = std::find_if(inbox_.begin(), inbox_.end(),
                                    [&](const CommandMessage& m) { return m.type() == type; });
    if (match != inbox_.end()) {
      found = *match;
      inbox_.erase(match);
      return true;
    }
    return lost_;
  });
  return found;
}

std::optional<CommandMessage> TargetLink::studentHello() const {
  std::lock_guard guard(lock_);
  return studentHello_;
}

std::optional<CommandMessage> TargetLink::studentHelloAck() const {
  std::lock_guard guard(lock_);
  return studentHelloAck_;
}

std::uint64_t TargetLink::takeKeyframeRequests() {
  std::lock_guard guard(lock_);
  // Reads and zeroes the count in one locked step, so a request that arrives in between is not
  // lost.
  return std::exchange(keyframeRequests_, 0);
}

bool TargetLink::isLost() const {
  std::lock_guard guard(lock_);
  return lost_;
}

std::string TargetLink::lossReason() const {
  std::lock_guard guard(lock_);
  return failure_.empty() ? std::string("connection closed") : failure_;
}

bool TargetLink::waitUntilLost(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return lost_; });
}

void TargetLink::finish(const CommandMessage& message, std::chrono::milliseconds timeout) {
  connection_->sendAndClose(message);
  // The result is ignored: once `timeout` has passed, the tool goes on whether or not the loss was
  // reported.
  waitUntilLost(timeout);
}

void TargetLink::close(std::chrono::milliseconds timeout) {
  connection_->close();
  waitUntilLost(timeout);
}

}  // namespace orvessa
