/*
 * Connects a WebSocket client to a relay on the loopback address, greets it as a student, then
 * reads frames on a thread of its own, whose io_context a work guard keeps running. Each read
 * handler records a relay frame packet's tier, sequence and keyframe flag under the mutex and
 * wakes any waiter. stopReading ends the read chain after the next frame; readAgain restarts it on
 * the client thread. The destructor closes the socket and stops the context from that same thread,
 * then joins it.
 */
#include "TieredStudentClient.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "control/CommandMessage.h"
#include "packets/RelayFramePacket.h"

namespace orvessa::test {

namespace asio = boost::asio;

TieredStudentClient::TieredStudentClient(std::uint16_t port, const std::string& name,
                                         int receiveBuffer)
    : stream_(context_) {
  auto& socket = stream_.next_layer().socket();
  socket.open(asio::ip::tcp::v4());
  // The buffer size is set before connecting; with the default of 0 the system's size is kept.
  if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // A frame larger than 32 MiB fails its read, which silently ends the read chain.
  stream_.read_message_max(32 * 1024 * 1024);
  stream_.handshake("127.0.0.1", "/");
  stream_.binary(true);
  // The handshake and the hello are written synchronously here, before the client thread exists,
  // so nothing else touches the stream yet.
  const auto hello = CommandMessage::hello(PeerNodeRole::student, name + "-id", name).encoded();
  stream_.write(asio::buffer(*hello));
  thread_ = std::thread([this] {
    // The guard keeps run() from returning when the read chain stops, so readAgain can still post
    // work.
    auto work = asio::make_work_guard(context_);
    read();
    context_.run();
  });
}

TieredStudentClient::~TieredStudentClient() {
  asio::post(context_, [this] {
    boost::beast::error_code ignored;
    stream_.next_layer().socket().close(ignored);
    context_.stop();
  });
  thread_.join();
}

void TieredStudentClient::readAgain() {
  asio::post(context_, [this] {
    // Runs on the client thread; the isReading_ check keeps a second async_read from starting
    // while one is pending.
    isStopped_ = false;
    if (!isReading_) read();
  });
}

void TieredStudentClient::read() {
  isReading_ = true;
  stream_.async_read(buffer_, [this](boost::beast::error_code error, std::size_t size) {
    if (error) {
      isReading_ = false;
      return;
    }
    received(size);
    // Consumed only after received has parsed the frame, since received reads straight from
    // buffer_.
    buffer_.consume(size);
    if (isStopped_) {
      isReading_ = false;
      return;
    }
    read();
  });
}

void TieredStudentClient::received(std::size_t size) {
  const auto packet = RelayFramePacket::unpack(
      ByteView(static_cast<const std::uint8_t*>(buffer_.data().data()), size));
  if (!packet) return;  // the relay's greeting and commands
  std::lock_guard guard(lock_);
  packets_.push_back({packet->tier, packet->seq, packet->isKeyframe()});
  changed_.notify_all();
}

std::vector<TieredStudentClient::Packet> TieredStudentClient::packets() const {
  std::lock_guard guard(lock_);
  return packets_;
}

bool TieredStudentClient::waitUntil(const std::function<bool(const std::vector<Packet>&)>& done,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // The predicate is checked under the lock before any waiting, so this returns true at once if it
  // already holds, and false only when the timeout passes without it.
  return changed_.wait_for(guard, timeout, [&] { return done(packets_); });
}

}  // namespace orvessa::test
