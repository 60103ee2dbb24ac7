#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/StreamTier.h"

namespace orvessa::test {

// A student of the test's own that a relay serves: a bare WebSocket client greeting as a student
// and recording every tiered video packet it reads, which can stop reading (its socket fills and
// the relay's writes back up) and read again. Reads run on a thread of its own.
class TieredStudentClient {
 public:
  struct Packet {
    StreamTier tier;
    std::uint32_t seq;
    bool isKeyframe;
  };

  // `receiveBuffer` limits the socket's receive buffer, so a stop backs up quickly.
  TieredStudentClient(std::uint16_t port, const std::string& name, int receiveBuffer = 0);
  ~TieredStudentClient();

  void stopReading() { isStopped_ = true; }
  void readAgain();
  std::vector<Packet> packets() const;
  // Waits until `done` holds for the packets read so far.
  bool waitUntil(const std::function<bool(const std::vector<Packet>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void read();
  void received(std::size_t size);

  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  std::atomic<bool> isStopped_{false};
  bool isReading_ = false;  // on the client thread only
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Packet> packets_;
  std::thread thread_;
};

}  // namespace orvessa::test
