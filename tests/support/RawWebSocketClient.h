#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvessa::test {

// A bare WebSocket client on its own thread, for tests that need to play the far side of a
// link by hand: send text or binary frames, read only when told to (so the kernel buffers of a
// link under test fill up), and see the close code the link sent.
class RawWebSocketClient {
 public:
  struct Message {
    std::vector<std::uint8_t> bytes;
    bool isText = false;
  };

  // Connects to 127.0.0.1:port and completes the WebSocket handshake.
  explicit RawWebSocketClient(std::uint16_t port, bool startReading = true);
  ~RawWebSocketClient();

  void sendBinary(std::vector<std::uint8_t> bytes);
  void sendText(std::string text);
  void startReading();
  // The next message, or none when nothing arrives in time or the link ended.
  std::optional<Message> nextMessage(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the link ended; `closeCode` is the code of the peer's close frame (0 without one).
  bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::uint16_t closeCode() const;
  // Sends a close frame with code 1000 (the far side answers and the link ends).
  void sendCloseFrame();
  // Drops the TCP connection without a close frame.
  void disconnect();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvessa::test
