/*
 * A WebSocket transport the test drives by hand. Calls from the code under test store handlers and
 * record writes: start, receive, send, sendClose and cancel. The test-side methods post events
 * onto io_, so callbacks arrive asynchronously as they would from a real transport. A receive
 * handler serves a single message, and writes stay pending until completeOldestWrite. finish()
 * runs only once. It fails every pending write, and send() after it fails at once.
 */
#include "FakeWebSocketTransport.h"

#include <algorithm>

namespace orvessa::test {

void FakeWebSocketTransport::start(StateHandler onState) {
  onState_ = std::move(onState);
  onState_({TransportState::Kind::preparing, {}});
}

void FakeWebSocketTransport::receive(ReceiveHandler onReceived) {
  onReceived_ = std::move(onReceived);
  // A message that arrived before a handler was set is posted again, so it still reaches the
  // handler asynchronously rather than inside receive().
  if (!undelivered_.empty()) {
    auto next = std::move(undelivered_.front());
    undelivered_.pop_front();
    deliver(std::move(next));
  }
}

void FakeWebSocketTransport::send(SharedBytes message, SendHandler onSent) {
  if (finished_) {
    if (onSent) onSent("the connection is closed");
    return;
  }
  // written_ keeps a readable description of each write, while writtenMessages_ keeps the bytes
  // themselves.
  written_.push_back(describeWrite(*message));
  writtenMessages_.push_back(message);
  inFlight_.push_back({std::move(message), 0, std::move(onSent)});
}

void FakeWebSocketTransport::sendClose(std::uint16_t code, SendHandler onSent) {
  written_.push_back("close " + std::to_string(code));
  inFlight_.push_back({nullptr, code, std::move(onSent)});
}

void FakeWebSocketTransport::cancel() {
  cancelled_ = true;
  io_->post([this] { finish({TransportState::Kind::cancelled, {}}); });
}

void FakeWebSocketTransport::fails(std::string error) {
  io_->post([this, error = std::move(error)] {
    finish({TransportState::Kind::failed, error});
  });
}

void FakeWebSocketTransport::finish(const TransportState& state) {
  if (finished_) return;
  finished_ = true;
  // Pending writes are taken out before onState_ runs. A write issued from that callback then sees
  // finished_ and fails on its own, rather than being reported twice.
  auto unsent = std::move(inFlight_);
  inFlight_.clear();
  if (onState_) onState_(state);
  for (auto& write : unsent) {
    if (write.onSent) write.onSent("the connection is closed");
  }
}

void FakeWebSocketTransport::becomeReady() {
  io_->post([this] {
    if (!finished_ && onState_) onState_({TransportState::Kind::ready, {}});
  });
}

void FakeWebSocketTransport::deliver(std::vector<std::uint8_t> message, bool isText) {
  io_->post([this, message = std::move(message), isText]() mutable {
    if (!onReceived_) {
      // Without an armed handler the message waits in undelivered_ until the next receive() call.
      undelivered_.push_back(std::move(message));
      return;
    }
    // The handler is cleared before it is called, so it can call receive() again to wait for the
    // next message.
    auto onReceived = std::move(onReceived_);
    onReceived_ = nullptr;
    Received result;
    result.message = std::move(message);
    result.isText = isText;
    onReceived(std::move(result));
  });
}

void FakeWebSocketTransport::peerCloses() {
  io_->post([this] {
    // A close frame or a read error with no armed handler is dropped, unlike data, which is
    // queued.
    if (!onReceived_) return;
    auto onReceived = std::move(onReceived_);
    onReceived_ = nullptr;
    Received result;
    result.isCloseFrame = true;
    onReceived(std::move(result));
  });
}

void FakeWebSocketTransport::receiveFails(std::string error) {
  io_->post([this, error = std::move(error)] {
    if (!onReceived_) return;
    auto onReceived = std::move(onReceived_);
    onReceived_ = nullptr;
    Received result;
    result.error = error;
    onReceived(std::move(result));
  });
}

bool FakeWebSocketTransport::completeOldestWrite() {
  if (inFlight_.empty()) return false;
  auto write = std::move(inFlight_.front());
  inFlight_.pop_front();
  // Completion is posted with an empty error, which means success. Close frames complete the same
  // way, oldest first.
  io_->post([onSent = std::move(write.onSent)] {
    if (onSent) onSent({});
  });
  return true;
}

std::vector<std::string> FakeWebSocketTransport::written() const { return written_; }

std::string describeWrite(const std::vector<std::uint8_t>& message) {
  static const std::string videoPrefix = "FZFRFZHV";
  // A message longer than nine bytes that starts with the eight-byte prefix is shown by its byte
  // at index 9. Such a message with 3 at that index reads "video 3". Anything else is shown as its
  // raw bytes.
  if (message.size() > 9 && std::equal(videoPrefix.begin(), videoPrefix.end(), message.begin())) {
    return "video " + std::to_string(message[9]);
  }
  return std::string(message.begin(), message.end());
}

}  // namespace orvessa::test
