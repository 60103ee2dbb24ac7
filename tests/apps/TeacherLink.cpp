
/*
 * Opens a control link to a student on loopback through the shared worker pool and records what
 * arrives. Callbacks hold state_ by shared pointer, so they can still run safely if a message
 * arrives after the TeacherLink is gone. They hold the link only weakly, to avoid the link owning
 * itself through its own callbacks. Pings are answered with pongs echoing the payload. waitFor
 * hands out and removes one message of the asked type, leaving other types queued.
 */
#include "TeacherLink.h"

#include <algorithm>

#include "runtime/WorkerPool.h"

namespace orvessa::test {

TeacherLink::TeacherLink(std::uint16_t port, const PeerLinkParameters& parameters) {
  link_ = PeerConnection::connectTo(WorkerPool::shared(), PeerEndpoint{std::nullopt, "127.0.0.1", port, "/"},
                                    WorkerPool::shared().makeQueue("teacher.main"), parameters);
  PeerConnection::Callbacks callbacks;
  std::weak_ptr<PeerConnection> weakLink = link_;
  callbacks.onCommand = [state = state_, weakLink](const CommandMessage& message) {
    // A teacher answers a relay asking whether it is still there.
    if (message.type() == CommandType::ping) {
      if (auto link = weakLink.lock()) {
        link->send(CommandMessage(CommandType::pong, "teacher-1", "Teacher", message.payload()));
      }
    }
    std::lock_guard guard(state->lock);
    state->received.push_back(message);
    state->changed.notify_all();
  };
  callbacks.onConnectionLost = [state = state_] {
    std::lock_guard guard(state->lock);
    state->lost = true;
    state->changed.notify_all();
  };
  // The callbacks are set before start(), so the handlers are in place when the link begins
  // running.
  link_->setCallbacks(std::move(callbacks));
  link_->start();
}

TeacherLink::~TeacherLink() { link_->close(); }

std::optional<CommandMessage> TeacherLink::waitFor(CommandType type,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock guard(state_->lock);
  std::optional<CommandMessage> found;
  // Only the first matching message is removed, so two pongs satisfy two separate waitFor calls.
  // On timeout, found stays empty.
  state_->changed.wait_for(guard, timeout, [&] {
    auto match = std::find_if(state_->received.begin(), state_->received.end(),
                              [&](const CommandMessage& message) { return message.type() == type; });
    if (match == state_->received.end()) return false;
    found = *match;
    state_->received.erase(match);
    return true;
  });
  return found;
}

bool TeacherLink::waitUntilLost(std::chrono::milliseconds timeout) {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] { return state_->lost; });
}

}  // namespace orvessa::test
