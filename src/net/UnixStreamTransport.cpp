/*
 * Carries framed messages over a Unix stream socket behind the WebSocket transport interface,
 * either dialling a path as a client or wrapping a descriptor that a listener accepted. `start`
 * reports preparing and arms a greeting timer; a client then connects. Both sides send a greeting
 * frame and read the other's; a matching protocol version reports ready, and anything else fails
 * the channel. Reads take a fixed-size header, then a payload of the length it gives. Writes queue
 * up and go out one at a time, and `fail` or `cancel` close the socket once and report a final
 * state.
 */
#include "net/UnixStreamTransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <utility>

#include "packets/AgentChannelFrame.h"
#include "runtime/StrandQueue.h"

namespace orvessa {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Frame = AgentChannelFrame;

// The error's own message is the text handed to handlers and put in failure states.
std::string text(const boost::system::error_code& error) { return error.message(); }

// The peer went away: it closed, or closed with our bytes unread (a reset).
bool isPeerGone(const boost::system::error_code& error) {
  // Either code means the peer ended the stream. Before a frame starts this reads as a clean end
  // of stream; inside a payload it is reported as a truncated frame.
  return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
}

class Channel final : public WebSocketTransport, public std::enable_shared_from_this<Channel> {
 public:
  // Client side: the socket stays unconnected until `start` dials `path`.
  Channel(std::shared_ptr<StrandQueue> io, std::string path)
      : io_(std::move(io)), socket_(io_->executor()), timer_(io_->executor()),
        path_(std::move(path)), isClient_(true) {}
  Channel(std::shared_ptr<StrandQueue> io, int fd)
      : io_(std::move(io)), socket_(io_->executor()), timer_(io_->executor()), isClient_(false) {
    boost::system::error_code error;
    // The socket never took the descriptor, so it is closed here. The error is kept for `start` to
    // report, since no state handler exists yet.
    socket_.assign(asio::local::stream_protocol(), fd, error);
    if (error) {
      ::close(fd);
      assignError_ = text(error);
    }
  }

  void start(StateHandler onState) override {
    onState_ = std::move(onState);
    // Preparing is reported even when the channel fails at once, so the handler sees preparing
    // before any failed state.
    report({TransportState::Kind::preparing, {}});
    if (!assignError_.empty()) return fail("本機通道無法使用: " + assignError_);
    auto self = shared_from_this();
    // One timer covers connecting and the greeting together. A wait that ends by cancellation, or
    // fires after ready, does nothing.
    timer_.expires_after(UnixStreamTransport::greetingTimeout);
    timer_.async_wait([self](const boost::system::error_code& error) {
      if (error || self->isReady_) return;
      self->fail("對方未在時限內問候，本機通道關閉");
    });
    // A server already holds a connected socket, so it greets at once.
    if (!isClient_) return greet();
    socket_.async_connect(asio::local::stream_protocol::endpoint(path_),
                          [self](const boost::system::error_code& error) {
                            // A cancel or failure that came first has closed the socket; the
                            // completion is dropped rather than reporting a second final state.
                            if (self->isFinal_) return;
                            if (error) {
                              return self->fail("無法連線到服務 " + self->path_ + ": " + text(error));
                            }
                            self->greet();
                          });
  }

  void receive(ReceiveHandler onReceived) override {
    auto self = shared_from_this();
    readFrame([self, onReceived = std::move(onReceived)](Received result, Frame::Type type) {
      // Only a frame read in full is reinterpreted. A close frame becomes an empty result marked
      // as a close, and any type other than message, such as a second greeting, becomes an error
      // with its payload dropped.
      if (result.error.empty() && !result.isEndOfStream) {
        if (type == Frame::Type::close) {
          result = Received{};
          result.isCloseFrame = true;
        } else if (type != Frame::Type::message) {
          result = Received{};
          result.error = "本機通道收到非預期的訊框";
        }
      }
      onReceived(std::move(result));
    });
  }

  void send(SharedBytes message, SendHandler onSent) override {
    const auto type = Frame::Type::message;
    // A null message, or one larger than a frame may carry, is refused through onSent and nothing
    // is queued.
    if (!message || message->size() > Frame::maxPayloadSize) {
      if (onSent) onSent("訊息過大，未送出");
      return;
    }
    // The header is made before the message is handed on (argument order is unspecified).
    Bytes header = Frame::header(type, static_cast<std::uint32_t>(message->size()));
    queueWrite(std::move(header), std::move(message), std::move(onSent));
  }

  // The close code is not carried: a close frame is only a header with length zero.
  void sendClose(std::uint16_t, SendHandler onSent) override {
    queueWrite(Frame::header(Frame::Type::close, 0), nullptr, std::move(onSent));
  }

  void cancel() override {
    // Posted to the strand so it does not race a completion handler. A channel that has already
    // failed or been cancelled reports nothing more.
    asio::post(io_->executor(), [self = shared_from_this()] {
      if (self->isFinal_) return;
      self->isFinal_ = true;
      self->shutDown();
      self->report({TransportState::Kind::cancelled, {}});
    });
  }

 private:
  // One queued frame: the header is owned here, and the payload may be shared with other links
  // sending the same bytes.
  struct Write {
    Bytes header;
    SharedBytes payload;  // none for a frame without payload
    SendHandler onSent;
  };
  using FrameHandler = std::function<void(Received, Frame::Type)>;

  // The greeting is queued before the read starts, so both sides send at once and neither waits to
  // hear first. Its write reports to no one.
  void greet() {
    queueWrite(Frame::greeting(), nullptr, {});
    auto self = shared_from_this();
    readFrame([self](Received result, Frame::Type type) {
      if (self->isFinal_) return;
      if (!result.error.empty()) return self->fail("讀取對方問候失敗: " + result.error);
      if (result.isEndOfStream) return self->fail("對方在問候前關閉了本機通道");
      // A greeting frame that carries no message is read as an empty payload.
      const ByteView payload = result.message ? ByteView(*result.message) : ByteView();
      if (type == Frame::Type::refusal) {
        return self->fail("服務拒絕連線：" + std::string(payload.begin(), payload.end()));
      }
      // Any frame type other than greeting or refusal, a message for instance, counts as no
      // greeting at all.
      const auto version = type == Frame::Type::greeting ? Frame::parseGreeting(payload)
                                                          : std::nullopt;
      if (!version) return self->fail("對方未以本機通道協定問候");
      // For example, a peer greeting with version 2 against a local version 3 fails with both
      // numbers in the text; no version is negotiated.
      if (*version != Frame::protocolVersion) {
        return self->fail("本機通道協定版本不符：對方 " + std::to_string(*version) + "，本機 " +
                          std::to_string(Frame::protocolVersion));
      }
      self->isReady_ = true;
      // Cancelling makes the timer's wait complete with an error, which the guard in `start`
      // ignores.
      self->timer_.cancel();
      self->report({TransportState::Kind::ready, {}});
    });
  }

  // Reads one whole frame; the handler gets its payload as the message, or why not.
  void readFrame(FrameHandler handler) {
    auto self = shared_from_this();
    asio::async_read(
        socket_, asio::buffer(headerBuffer_),
        [self, handler = std::move(handler)](const boost::system::error_code& error,
                                             std::size_t) mutable {
          // Only aborts caused by this side's own close are silenced; every other outcome still
          // reaches the handler.
          if (self->isFinal_ && error == asio::error::operation_aborted) return;
          Received result;
          if (isPeerGone(error)) {
            result.isEndOfStream = true;
            // End of stream at a frame boundary is a clean end. Both callers check the error and
            // end flags before they look at the type passed alongside.
            return handler(std::move(result), Frame::Type::close);
          }
          if (error) {
            result.error = text(error);
            return handler(std::move(result), Frame::Type::close);
          }
          const auto header = Frame::parseHeader(self->headerBuffer_);
          if (!header) {
            result.error = "本機通道收到無效的訊框標頭";
            return handler(std::move(result), Frame::Type::close);
          }
          // The payload buffer is sized from the header's length; a header giving 12, for example,
          // reads exactly 12 more bytes.
          auto payload = std::make_shared<Bytes>(header->length);
          asio::async_read(
              self->socket_, asio::buffer(*payload),
              [self, handler = std::move(handler), payload, type = header->type](
                  const boost::system::error_code& error, std::size_t) mutable {
                if (self->isFinal_ && error == asio::error::operation_aborted) return;
                Received result;
                if (isPeerGone(error)) {
                  // Running out of bytes inside a payload is an error, unlike at a header
                  // boundary.
                  result.error = "本機通道在訊框中途結束";
                } else if (error) {
                  result.error = text(error);
                } else {
                  result.message = std::move(*payload);
                }
                handler(std::move(result), type);
              });
        });
  }

  void queueWrite(Bytes header, SharedBytes payload, SendHandler onSent) {
    if (isFinal_) {
      if (onSent) onSent("本機通道已關閉");
      return;
    }
    writes_.push_back(Write{std::move(header), std::move(payload), std::move(onSent)});
    // Only the first queued write starts the chain; each later one waits until a completion calls
    // writeNext.
    if (writes_.size() == 1) writeNext();
  }

  void writeNext() {
    if (writes_.empty() || isFinal_) return;
    const Write& next = writes_.front();
    // Header and payload are gathered into one write, so no other frame can come between them on
    // the socket.
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(next.header),
        next.payload ? asio::buffer(*next.payload) : asio::const_buffer()};
    auto self = shared_from_this();
    asio::async_write(socket_, buffers,
                      [self](const boost::system::error_code& error, std::size_t) {
                        // The front entry is the write that has just finished. shutDown leaves it
                        // in place so that this completion can still report to its sender.
                        if (self->writes_.empty()) return;
                        Write done = std::move(self->writes_.front());
                        self->writes_.pop_front();
                        if (done.onSent) done.onSent(error ? text(error) : std::string());
                        // After an error the chain stops here and no further write is started.
                        if (!error) self->writeNext();
                      });
  }

  // Only the first failure or cancel reports a final state, so a timer firing and a read error
  // together give a single report.
  void fail(const std::string& why) {
    if (isFinal_) return;
    isFinal_ = true;
    shutDown();
    report({TransportState::Kind::failed, why});
  }

  // Closes the socket; the write in progress completes with an error, the ones behind it so.
  void shutDown() {
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    std::deque<Write> waiting;
    // Every write except the one in flight is moved out before its sender is told. A sender that
    // tries again from its callback is refused by queueWrite, because isFinal_ is already set.
    if (writes_.size() > 1) {
      waiting.assign(std::make_move_iterator(writes_.begin() + 1),
                     std::make_move_iterator(writes_.end()));
      writes_.erase(writes_.begin() + 1, writes_.end());
    }
    for (auto& write : waiting) {
      if (write.onSent) write.onSent("本機通道已關閉");
    }
  }

  void report(const TransportState& state) {
    if (onState_) onState_(state);
  }

  std::shared_ptr<StrandQueue> io_;
  Socket socket_;
  asio::steady_timer timer_;
  std::string path_;
  bool isClient_;
  std::string assignError_;
  StateHandler onState_;
  bool isReady_ = false;
  bool isFinal_ = false;
  // Shared by every header read, so only one header read may be in flight at a time.
  std::array<std::uint8_t, Frame::headerSize> headerBuffer_{};
  std::deque<Write> writes_;
};

}  // namespace

// A client channel that connects to `path` when started.
std::shared_ptr<WebSocketTransport> UnixStreamTransport::makeClient(std::shared_ptr<StrandQueue> io,
                                                                    std::string path) {
  return std::make_shared<Channel>(std::move(io), std::move(path));
}

// A server channel that takes ownership of `fd`, closing it if it cannot be used.
std::shared_ptr<WebSocketTransport> UnixStreamTransport::makeServer(std::shared_ptr<StrandQueue> io,
                                                                    int fd) {
  return std::make_shared<Channel>(std::move(io), fd);
}

void UnixStreamTransport::refuse(int fd, std::string_view reason) {
  // The reason is cut by bytes to the longest refusal a frame allows, so a multi-byte character at
  // the cut may be split.
  const std::string_view cut = reason.substr(0, AgentChannelFrame::maxRefusalSize);
  const Bytes frame = AgentChannelFrame::frame(
      AgentChannelFrame::Type::refusal,
      ByteView(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()));
  // One non-blocking send: a peer that does not read never holds the service up.
  (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace orvessa
