#pragma once

// The students of the relay fan-out benchmark: bare Beast WebSocket clients that greet the relay
// as students and read every message, all on one thread of their own (so their CPU time can be
// told apart from the relay's). Each video message carries the time the teacher side handed it
// over in its last eight bytes; the client records how long it took to arrive.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/CommandMessage.h"
#include "net/PeerConnection.h"
#include "packets/H264FrameRecord.h"

namespace orvessa::bench {

using SteadyClock = std::chrono::steady_clock;

// Stamps and reads the hand-over time carried at the end of a frame.
inline constexpr std::size_t stampSize = sizeof(std::int64_t);

inline void stampHandOver(Bytes& frame) {
  const std::int64_t now = SteadyClock::now().time_since_epoch().count();
  std::memcpy(frame.data() + frame.size() - stampSize, &now, stampSize);
}

inline SteadyClock::time_point readHandOver(const std::uint8_t* messageEnd) {
  std::int64_t ticks;
  std::memcpy(&ticks, messageEnd - stampSize, stampSize);
  return SteadyClock::time_point(SteadyClock::duration(ticks));
}

// What every client received during one measured run; written on the client thread.
class Arrivals {
 public:
  struct Sample {
    SteadyClock::time_point handedOver;
    double latencyMicros;
    bool isKeyframe;
  };
  struct Run {
    std::vector<Sample> samples;
    std::uint64_t bytes = 0;
  };

  void record(const Sample& sample, std::size_t bytes) {
    std::lock_guard guard(lock_);
    run_.samples.push_back(sample);
    run_.bytes += bytes;
    lastArrival_ = SteadyClock::now();
  }
  // Starts a new run and hands back what the last one received.
  Run take() {
    std::lock_guard guard(lock_);
    return std::exchange(run_, {});
  }
  std::size_t count() const {
    std::lock_guard guard(lock_);
    return run_.samples.size();
  }
  SteadyClock::time_point lastArrival() const {
    std::lock_guard guard(lock_);
    return lastArrival_;
  }

 private:
  mutable std::mutex lock_;
  Run run_;
  SteadyClock::time_point lastArrival_{};
};

class FanOutClient : public std::enable_shared_from_this<FanOutClient> {
 public:
  // Connects, completes the WebSocket handshake and says hello as a student, synchronously: the
  // client thread need not run yet.
  FanOutClient(boost::asio::io_context& context, std::uint16_t port, const std::string& name,
               Arrivals& arrivals)
      : stream_(context), arrivals_(arrivals) {
    namespace asio = boost::asio;
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.read_message_max(32 * 1024 * 1024);
    stream_.handshake("127.0.0.1", "/");
    stream_.binary(true);
    const auto hello = CommandMessage::hello(PeerNodeRole::student, name + "-id", name).encoded();
    stream_.write(asio::buffer(*hello));
  }

  void start() {
    boost::asio::post(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }
  // Stops reading after the message on its way: the relay's writes to it back up.
  void stall() { isStalled_ = true; }
  // On the client thread: closing the socket from another thread while a read runs is a race.
  void close() {
    boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
      boost::beast::error_code ignored;
      self->stream_.next_layer().socket().close(ignored);
    });
  }

 private:
  void read() {
    stream_.async_read(buffer_, [self = shared_from_this()](boost::beast::error_code error,
                                                           std::size_t size) {
      if (error) return;
      self->received(size);
      self->buffer_.consume(size);
      if (!self->isStalled_) self->read();
    });
  }

  void received(std::size_t size) {
    const auto arrived = SteadyClock::now();
    const auto* data = static_cast<const std::uint8_t*>(buffer_.data().data());
    // Only video counts; the relay's greeting and commands are JSON.
    constexpr auto magic = PeerConnection::frameMagic;
    if (size < magic.size() + stampSize || !std::equal(magic.begin(), magic.end(), data)) return;
    const auto handedOver = readHandOver(data + size);
    const std::chrono::duration<double, std::micro> latency = arrived - handedOver;
    // "FZFR", then the frame record: its magic, then its key flag.
    const std::size_t keyFlag = magic.size() + H264FrameRecord::magic.size();
    arrivals_.record({handedOver, latency.count(), size > keyFlag && data[keyFlag] == 1}, size);
  }

  boost::beast::websocket::stream<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  Arrivals& arrivals_;
  std::atomic<bool> isStalled_{false};
};

// The thread every client reads on, and the CPU time it used.
class ClientThread {
 public:
  ClientThread() = default;
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;
  ~ClientThread() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& context() { return context_; }
  void run() { thread_ = std::thread([this] { context_.run(); }); }
  std::chrono::nanoseconds cpuTime() {
    if (!thread_.joinable()) return {};
    clockid_t clock;
    timespec time{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &time) != 0) {
      return {};
    }
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      context_.get_executor()};
  std::thread thread_;
};

}  // namespace orvessa::bench
