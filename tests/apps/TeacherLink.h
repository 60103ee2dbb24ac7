#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "control/CommandMessage.h"
#include "net/PeerConnection.h"

namespace orvessa::test {

// The teacher's end of one link to a student under test, built on the project's own peer link,
// collecting the control messages the student sends.
class TeacherLink {
 public:
  TeacherLink(std::uint16_t port, const PeerLinkParameters& parameters = {});
  ~TeacherLink();

  PeerConnection& link() { return *link_; }
  void send(const CommandMessage& message) { link_->send(message); }
  // The next message of `type` the student sent (earlier ones of other types are kept).
  std::optional<CommandMessage> waitFor(CommandType type,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool waitUntilLost(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close() { link_->close(); }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CommandMessage> received;
    bool lost = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<PeerConnection> link_;
};

}  // namespace orvessa::test
