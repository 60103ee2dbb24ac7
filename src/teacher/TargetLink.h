#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/CommandMessage.h"
#include "net/PeerConnection.h"
#include "runtime/SerialQueue.h"
#include "teacher/TargetAddress.h"

namespace orvessa {

// The teacher tool's link to one student: a peer link dialled with the classroom settings in
// force, the control messages the student sends kept in arrival order until the tool asks for
// them, and a count of the student's (or the link's own) requests for a keyframe.
//
// Threads: the link's callbacks run on the command queue given at `open`; everything else is
// called from the tool's main thread, which blocks in the waits. `lock_` guards the state the
// two share.
class TargetLink : public std::enable_shared_from_this<TargetLink> {
 public:
  // Every control message the student sends, as it arrives, on the command queue.
  using OnMessage = std::function<void(TargetLink& link, const CommandMessage& message)>;

  static std::shared_ptr<TargetLink> open(TargetAddress address,
                                          std::shared_ptr<SerialQueue> commandQueue,
                                          OnMessage onMessage = {});
  ~TargetLink();
  TargetLink(const TargetLink&) = delete;
  TargetLink& operator=(const TargetLink&) = delete;

  const TargetAddress& address() const { return address_; }
  // "host:port", followed by the student's name once it has greeted.
  std::string label() const;
  PeerConnection& connection() { return *connection_; }

  // Waits until the link is ready; what went wrong when it did not become ready in time.
  std::optional<std::string> waitUntilReady(std::chrono::milliseconds timeout);
  // Removes and returns the first message of `type` the student sent; none when none arrived
  // within `timeout` or the link was lost.
  std::optional<CommandMessage> waitFor(CommandType type, std::chrono::milliseconds timeout);
  // The student's own greeting, and its answer to ours, once they have arrived.
  std::optional<CommandMessage> studentHello() const;
  std::optional<CommandMessage> studentHelloAck() const;
  // How many times the student asked for a keyframe, or the link dropped frames and wanted one,
  // since the last call.
  std::uint64_t takeKeyframeRequests();
  bool isLost() const;
  // Why the link went down, when it reported a reason.
  std::string lossReason() const;

  // Sends `message` as the last one, closes, and waits up to `timeout` for the close to finish.
  void finish(const CommandMessage& message, std::chrono::milliseconds timeout);
  // Closes at once and waits up to `timeout` for the loss to be reported.
  void close(std::chrono::milliseconds timeout);

 private:
  struct PrivateTag {};

 public:
  TargetLink(PrivateTag, TargetAddress address, OnMessage onMessage);

 private:
  void received(const CommandMessage& message);
  bool waitUntilLost(std::chrono::milliseconds timeout);

  const TargetAddress address_;
  const OnMessage onMessage_;
  std::shared_ptr<PeerConnection> connection_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool lost_ = false;
  std::string failure_;
  std::deque<CommandMessage> inbox_;
  std::optional<CommandMessage> studentHello_;
  std::optional<CommandMessage> studentHelloAck_;
  std::uint64_t keyframeRequests_ = 0;
};

}  // namespace orvessa
