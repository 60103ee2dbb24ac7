/*
 * Runs a Beast WebSocket stream on a private io_context thread. Public calls post their work to
 * that thread, so the stream and the flags beside it are only touched there; received messages,
 * the end and the close code cross to the test thread under `lock`, with `changed` waking
 * nextMessage and waitForEnd. Writes queue and go out one at a time, and a wanted close waits
 * until the queue is empty.
 */
#include "support/RawWebSocketClient.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvessa::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Handlers hold the Impl by plain pointer: it owns the io_context that holds them, and the
// client stops and joins the context's thread before the Impl goes (a shared pointer in a
// pending handler would keep both alive for good).
struct RawWebSocketClient::Impl {
  asio::io_context context;
  // Keeps run() from returning while no operation is pending, for example before startReading; the
  // destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  websocket::stream<beast::tcp_stream> stream{context};
  beast::flat_buffer buffer;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> writes;
  // writing through closeWanted are touched only on the context thread and need no lock.
  bool writing = false;
  bool reading = false;
  bool wantsReading = false;
  bool handshaken = false;
  bool closeWanted = false;
  std::thread thread;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Message> received;
  bool ended = false;
  std::uint16_t closeCode = 0;

  void readNext() {
    stream.async_read(buffer, [self = this](beast::error_code error, std::size_t) {
      std::lock_guard guard(self->lock);
      if (error) {
        self->ended = true;
        // reason() holds the code of a close frame the peer sent, and stays 0 when the connection
        // just dropped.
        self->closeCode = static_cast<std::uint16_t>(self->stream.reason().code);
        self->changed.notify_all();
        return;
      }
      const auto data = self->buffer.data();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      // got_text tells whether the message just read came as a text or a binary frame.
      self->received.push_back({{bytes, bytes + data.size()}, self->stream.got_text()});
      // Emptying the buffer keeps the next message from being appended to this one.
      self->buffer.consume(data.size());
      self->changed.notify_all();
      // Posted rather than called, so the next read starts after this handler has returned and
      // released the lock.
      asio::post(self->context, [self] { self->readNext(); });
    });
  }

  // A close is a write of its own: Beast allows no other write (nor the handshake) beside it.
  void closeWhenIdle() {
    // Example: with two writes queued, a wanted close waits until the second write's handler has
    // emptied the queue, and is then sent from writeNext.
    if (!closeWanted || !handshaken || writing || !writes.empty()) return;
    closeWanted = false;
    // The result is not looked at; the end of the link reaches the test through the read loop's
    // error.
    stream.async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

  void writeNext() {
    // Writes asked for before the handshake stay queued; the handshake handler calls this once it
    // is done.
    if (!handshaken || writing) return;
    if (writes.empty()) {
      closeWhenIdle();
      return;
    }
    writing = true;
    stream.text(writes.front().second);
    stream.async_write(asio::buffer(writes.front().first),
                       [self = this](beast::error_code, std::size_t) {
                         // The entry is popped only after the write finished, because asio::buffer
                         // refers to its bytes while the write runs; errors are ignored and the
                         // queue goes on.
                         self->writes.pop_front();
                         self->writing = false;
                         self->writeNext();
                       });
  }
};

RawWebSocketClient::RawWebSocketClient(std::uint16_t port, bool startReading)
    : impl_(std::make_shared<Impl>()) {
  // The TCP connect is synchronous and happens before the context thread starts.
  impl_->stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->stream.read_message_max(64 * 1024 * 1024);
  // The handshake completes once the link under test is started, which the test does after
  // constructing this client: so it runs on the client's own thread.
  impl_->stream.async_handshake(
      "127.0.0.1:" + std::to_string(port), "/", [impl = impl_.get()](beast::error_code error) {
        // A failed handshake ends the link with closeCode left at 0, so waitForEnd returns true
        // and nextMessage stops waiting.
        if (error) {
          std::lock_guard guard(impl->lock);
          impl->ended = true;
          impl->changed.notify_all();
          return;
        }
        impl->handshaken = true;
        // startReading may have run before the handshake finished; wantsReading carries that
        // request until now.
        if (impl->wantsReading) {
          impl->reading = true;
          impl->readNext();
        }
        impl->writeNext();
      });
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
  if (startReading) this->startReading();
}

RawWebSocketClient::~RawWebSocketClient() {
  disconnect();
  // Releasing the work guard and stopping the context lets run() return, and joining the thread
  // before the Impl is destroyed keeps every plain-pointer handler from outliving it.
  impl_->work.reset();
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void RawWebSocketClient::sendBinary(std::vector<std::uint8_t> bytes) {
  // These handlers hold a shared copy of impl_, keeping the Impl alive while the handler exists;
  // mutable lets the bytes be moved into the queue.
  asio::post(impl_->context, [impl = impl_, bytes = std::move(bytes)]() mutable {
    impl->writes.emplace_back(std::move(bytes), false);
    impl->writeNext();
  });
}

void RawWebSocketClient::sendText(std::string text) {
  asio::post(impl_->context, [impl = impl_, text = std::move(text)] {
    impl->writes.emplace_back(std::vector<std::uint8_t>(text.begin(), text.end()), true);
    impl->writeNext();
  });
}

void RawWebSocketClient::startReading() {
  asio::post(impl_->context, [impl = impl_.get()] {
    impl->wantsReading = true;
    // Keeps a second read loop from starting beside a running one, and leaves the start to the
    // handshake handler when it has not completed.
    if (impl->reading || !impl->handshaken) return;
    impl->reading = true;
    impl->readNext();
  });
}

std::optional<RawWebSocketClient::Message> RawWebSocketClient::nextMessage(
    std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock);
  impl_->changed.wait_for(guard, timeout,
                          [&] { return !impl_->received.empty() || impl_->ended; });
  if (impl_->received.empty()) return std::nullopt;
  Message message = std::move(impl_->received.front());
  impl_->received.pop_front();
  return message;
}

bool RawWebSocketClient::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, timeout, [&] { return impl_->ended; });
}

std::uint16_t RawWebSocketClient::closeCode() const {
  std::lock_guard guard(impl_->lock);
  return impl_->closeCode;
}

void RawWebSocketClient::sendCloseFrame() {
  asio::post(impl_->context, [impl = impl_.get()] {
    impl->closeWanted = true;
    impl->closeWhenIdle();
  });
}

void RawWebSocketClient::disconnect() {
  asio::post(impl_->context, [impl = impl_.get()] {
    beast::error_code ignored;
    // Closing the socket sends no close frame; a pending read then fails, which records the end.
    impl->stream.next_layer().socket().close(ignored);
  });
}

}  // namespace orvessa::test
