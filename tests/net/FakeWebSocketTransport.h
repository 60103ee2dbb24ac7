#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/WebSocketTransport.h"
#include "runtime/SerialQueue.h"

namespace orvessa::test {

// A transport the test drives by hand: it becomes ready when told, hands the link the messages
// the test gives it, and completes writes only when the test says the peer has taken them. It
// answers on the link's I/O queue, as a socket would, so a manual scheduler runs everything.
class FakeWebSocketTransport final : public WebSocketTransport {
 public:
  struct Write {
    SharedBytes message;  // null for a close frame
    std::uint16_t closeCode = 0;
    SendHandler onSent;
  };

  explicit FakeWebSocketTransport(std::shared_ptr<SerialQueue> io) : io_(std::move(io)) {}

  void start(StateHandler onState) override;
  void receive(ReceiveHandler onReceived) override;
  void send(SharedBytes message, SendHandler onSent) override;
  void sendClose(std::uint16_t code, SendHandler onSent) override;
  void cancel() override;

  // Test side; the link reacts once the scheduler runs its queue.
  void becomeReady();
  void deliver(std::vector<std::uint8_t> message, bool isText = false);
  void peerCloses();
  // The read under way ends in `error`, as a socket's does when the link breaks or is cut short.
  void receiveFails(std::string error);
  // The transport ends in the failed state with `error`, answering every write still under way.
  void fails(std::string error);
  // Completes the oldest write not yet completed; false when none is waiting.
  bool completeOldestWrite();
  // Every message handed to the transport, in order, completed or not ("close 1000" for a
  // close frame).
  std::vector<std::string> written() const;
  // The same messages as they were handed over (close frames left out).
  const std::vector<SharedBytes>& writtenMessages() const { return writtenMessages_; }
  std::size_t writesInFlight() const { return inFlight_.size(); }
  bool isCancelled() const { return cancelled_; }

 private:
  // Reports the final `state` once and answers every write still under way.
  void finish(const TransportState& state);

  std::shared_ptr<SerialQueue> io_;
  StateHandler onState_;
  ReceiveHandler onReceived_;
  std::deque<std::vector<std::uint8_t>> undelivered_;
  std::deque<Write> inFlight_;
  std::vector<std::string> written_;
  std::vector<SharedBytes> writtenMessages_;
  bool cancelled_ = false;
  bool finished_ = false;
};

// How tests name a written message: "video N" for a link video frame whose fill byte is N (see
// h264Record), the text itself for anything else.
std::string describeWrite(const std::vector<std::uint8_t>& message);

}  // namespace orvessa::test
