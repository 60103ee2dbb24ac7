#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "control/CommandMessage.h"
#include "net/PeerConnection.h"
#include "net/TcpListener.h"
#include "packets/Bytes.h"

namespace orvessa::test {

// The student's end of the peer link, in the test's own process: listens on loopback, greets
// like a student, answers hello, and records every control message and video message the
// teacher tool sends, so a test can read exactly what went over the wire.
class FakeStudent {
 public:
  // One video message as it arrived: "FZFR" payloads (the record) or whole "FZT2" packets.
  struct Video {
    Bytes bytes;
    bool tiered = false;
  };

  FakeStudent();
  ~FakeStudent();

  std::uint16_t port() const { return listener_->port(); }
  // Runs on the link's media queue for every video message, after it is recorded.
  void setOnVideo(std::function<void(const Video&, std::size_t count)> onVideo);
  // Sends a control message to the teacher on the first link.
  void send(const CommandMessage& message);
  bool waitForCommand(CommandType type, std::chrono::milliseconds timeout);
  std::vector<CommandMessage> commands() const;
  std::vector<Video> videos() const;

 private:
  struct State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<CommandMessage> commands;
    std::vector<Video> videos;
    std::vector<std::shared_ptr<PeerConnection>> links;
    std::function<void(const Video&, std::size_t)> onVideo;
  };
  void accepted(AcceptedSocket socket);
  static void recordVideo(State& state, Video video);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<TcpListener> listener_;
};

}  // namespace orvessa::test
