#include "net/WebSocketTransport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "control/PeerText.h"
#include "net/AuthAttempt.h"
#include "runtime/StrandQueue.h"

namespace orvessa {
namespace {

// TCP_RTO_MIN_US and TCP_RTO_MAX_MS of Linux 6.15 and later, by number: the C library's headers
// may be older than the kernel the program runs on.
constexpr int tcpRetransmissionTimeoutCeilingMillis = 44;
constexpr int tcpRetransmissionTimeoutFloorMicros = 45;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr auto setupTimeout = std::chrono::seconds(10);
// Also bounds the closing handshake: a peer that never answers our close frame is dropped then.
constexpr auto webSocketHandshakeTimeout = std::chrono::seconds(5);
// A client masks what it sends, one buffer of this size at a time, each its own write to the
// socket. Beast's default of 4 KiB made a 130 KB frame 32 writes and 32 hops through the link's
// queue, which on a busy computer took long enough for the frames behind it to be dropped.
constexpr std::size_t clientMaskingBufferBytes = 64 * 1024;
// Above this a receive buffer is given back after its message, so one huge frame does not pin
// megabytes for the rest of the link's life.
constexpr std::size_t keptReceiveBufferBytes = 1 << 20;

// The pre-shared key and identity live in the link's own TLS context, found from the session.
// (Not in the context's "app data": Asio keeps its verify callback there.)
int settingsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const WebSocketTransport::Settings* settingsOf(SSL* session) {
  return static_cast<const WebSocketTransport::Settings*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(session), settingsIndex()));
}

// Where a server notes that the peer got as far as offering a key: from then on a failed
// handshake is a wrong guess, not a port scan or a peer that speaks no TLS.
int keyOfferedIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

unsigned int clientPSK(SSL* session, const char* /*hint*/, char* identity,
                       unsigned int maxIdentityLength, unsigned char* psk,
                       unsigned int maxPSKLength) {
  const auto* settings = settingsOf(session);
  if (settings == nullptr || settings->pskIdentity.size() + 1 > maxIdentityLength ||
      settings->pskKey.size() > maxPSKLength || settings->pskKey.empty()) {
    return 0;
  }
  std::memcpy(identity, settings->pskIdentity.c_str(), settings->pskIdentity.size() + 1);
  std::memcpy(psk, settings->pskKey.data(), settings->pskKey.size());
  return static_cast<unsigned int>(settings->pskKey.size());
}

// Any identity but ours gets no key, so the handshake fails.
unsigned int serverPSK(SSL* session, const char* identity, unsigned char* psk,
                       unsigned int maxPSKLength) {
  if (auto* offered = static_cast<bool*>(
          SSL_CTX_get_ex_data(SSL_get_SSL_CTX(session), keyOfferedIndex()))) {
    *offered = true;
  }
  const auto* settings = settingsOf(session);
  if (settings == nullptr || identity == nullptr || settings->pskIdentity != identity ||
      settings->pskKey.size() > maxPSKLength || settings->pskKey.empty()) {
    return 0;
  }
  std::memcpy(psk, settings->pskKey.data(), settings->pskKey.size());
  return static_cast<unsigned int>(settings->pskKey.size());
}

std::unique_ptr<ssl::context> makeTLSContext(bool isServer,
                                             const WebSocketTransport::Settings& settings) {
  auto context = std::make_unique<ssl::context>(isServer ? ssl::context::tls_server
                                                         : ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(native, "PSK-AES128-GCM-SHA256");
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_ex_data(native, settingsIndex(), const_cast<WebSocketTransport::Settings*>(&settings));
  if (isServer) {
    SSL_CTX_set_psk_server_callback(native, serverPSK);
  } else {
    SSL_CTX_set_psk_client_callback(native, clientPSK);
  }
  return context;
}

// Every write starts from a task on the link's I/O queue (the strand), which can run the write's
// completion only once that task has ended. Marked as a continuation, a write the socket takes at
// once (the usual case) completes on the same worker thread right after, instead of waking another
// worker that would only wait for the strand: one wake-up and one thread switch less per message.
template <typename Handler>
struct ContinuesOnThisThread {
  Handler handler;

  template <typename... Arguments>
  void operator()(Arguments&&... arguments) {
    handler(std::forward<Arguments>(arguments)...);
  }
  friend bool asio_handler_is_continuation(ContinuesOnThisThread*) { return true; }
};

template <typename Handler>
ContinuesOnThisThread<Handler> continuesOnThisThread(Handler handler) {
  return {std::move(handler)};
}

template <bool isTLS>
struct StreamType;
template <>
struct StreamType<false> {
  using type = websocket::stream<beast::tcp_stream>;
};
template <>
struct StreamType<true> {
  using type = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
};

template <bool isTLS>
class BeastTransport final : public WebSocketTransport,
                             public std::enable_shared_from_this<BeastTransport<isTLS>> {
 public:
  using Stream = typename StreamType<isTLS>::type;

  BeastTransport(std::shared_ptr<StrandQueue> io, Settings settings, std::string host,
                 std::uint16_t port, std::string path)
      : io_(std::move(io)),
        settings_(std::move(settings)),
        isServer_(false),
        host_(std::move(host)),
        port_(port),
        path_(std::move(path)),
        resolver_(io_->executor()) {
    if constexpr (isTLS) {
      tlsContext_ = makeTLSContext(false, settings_);
      stream_.emplace(io_->executor(), *tlsContext_);
    } else {
      stream_.emplace(io_->executor());
    }
  }

  BeastTransport(std::shared_ptr<StrandQueue> io, Settings settings, AcceptedSocket socket)
      : io_(std::move(io)),
        settings_(std::move(settings)),
        isServer_(true),
        resolver_(io_->executor()) {
    const bool isIPv6 = socket.isIPv6();
    authAttempt_ = socket.takeAuthAttempt();
    tcp::socket adopted(io_->executor(), isIPv6 ? tcp::v6() : tcp::v4(), socket.release());
    if constexpr (isTLS) {
      tlsContext_ = makeTLSContext(true, settings_);
      SSL_CTX_set_ex_data(tlsContext_->native_handle(), keyOfferedIndex(), &keyOffered_);
      stream_.emplace(std::move(adopted), *tlsContext_);
    } else {
      stream_.emplace(std::move(adopted));
    }
  }

  void start(StateHandler onState) override {
    onState_ = std::move(onState);
    if (authAttempt_) {
      authAttempt_->setCutOff([weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    report({TransportState::Kind::preparing, {}});
    if (isServer_) {
      applySocketOptions();
      startTLSOrWebSocket();
      return;
    }
    resolver_.async_resolve(host_, std::to_string(port_),
                            [self = this->shared_from_this()](const ErrorCode& error,
                                                              tcp::resolver::results_type found) {
                              self->resolved(error, std::move(found));
                            });
  }

  void receive(ReceiveHandler onReceived) override {
    if (finished_) return;
    onReceived_ = std::move(onReceived);
    stream_->async_read(receiveBuffer_,
                        [self = this->shared_from_this()](const ErrorCode& error, std::size_t) {
                          self->received(error);
                        });
  }

  void send(SharedBytes message, SendHandler onSent) override {
    queue(Outgoing{std::move(message), false, 0, std::move(onSent)});
  }

  void sendClose(std::uint16_t code, SendHandler onSent) override {
    queue(Outgoing{nullptr, true, code, std::move(onSent)});
  }

  std::function<void(const std::string&)> refusedCommandReporter() override {
    if (!authAttempt_) return {};
    return [weak = this->weak_from_this()](const std::string& line) {
      auto self = weak.lock();
      if (self && self->authAttempt_->commandRefused(line)) self->cancel();
    };
  }

  void cancel() override {
    asio::post(io_->executor(), [self = this->shared_from_this()] {
      self->finish({TransportState::Kind::cancelled, {}});
    });
  }

 private:
  struct Outgoing {
    SharedBytes message;
    bool isCloseFrame;
    std::uint16_t closeCode;
    SendHandler onSent;
  };

  auto& lowestLayer() { return beast::get_lowest_layer(*stream_); }

  std::optional<std::uint32_t> remoteIPv4() {
    ErrorCode error;
    const auto endpoint = lowestLayer().socket().remote_endpoint(error);
    if (error) return std::nullopt;
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    if (!address.is_v4()) return std::nullopt;
    return htonl(address.to_v4().to_uint());
  }

  void resolved(const ErrorCode& error, tcp::resolver::results_type found) {
    if (finished_) return;
    if (error) return finish({TransportState::Kind::failed, error.message()});
    lowestLayer().expires_after(setupTimeout);
    lowestLayer().async_connect(
        found, [self = this->shared_from_this()](const ErrorCode& error, const tcp::endpoint&) {
          if (self->finished_) return;
          if (error) return self->finish({TransportState::Kind::failed, error.message()});
          self->applySocketOptions();
          self->startTLSOrWebSocket();
        });
  }

  void startTLSOrWebSocket() {
    if constexpr (isTLS) {
      lowestLayer().expires_after(setupTimeout);
      stream_->next_layer().async_handshake(
          isServer_ ? ssl::stream_base::server : ssl::stream_base::client,
          [self = this->shared_from_this()](const ErrorCode& error) {
            if (self->finished_) return;
            if (error) return self->failSetup("TLS: " + error.message());
            self->settleAuthentication(AuthAttempt::Outcome::succeeded, {});
            self->startWebSocket();
          });
    } else {
      startWebSocket();
    }
  }

  void startWebSocket() {
    // The WebSocket layer keeps its own timers; the TCP stream's must be off from here on.
    lowestLayer().expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = webSocketHandshakeTimeout;
    timeouts.idle_timeout = settings_.idleTimeout;
    timeouts.keep_alive_pings = true;
    stream_->set_option(timeouts);
    stream_->read_message_max(settings_.maxMessageSize);
    stream_->auto_fragment(false);
    stream_->write_buffer_bytes(clientMaskingBufferBytes);  // allocated by clients only
    stream_->binary(true);
    auto done = [self = this->shared_from_this()](const ErrorCode& error) {
      if (self->finished_) return;
      if (error) return self->failSetup(error.message());
      self->settleAuthentication(AuthAttempt::Outcome::noAuthentication, {});
      self->ready_ = true;
      TransportState ready{TransportState::Kind::ready, {}};
      ready.peerIPv4 = self->remoteIPv4();
      self->report(ready);
      self->writeNext();
    };
    if (isServer_) {
      stream_->async_accept(std::move(done));
    } else {
      const bool isIPv6Literal = host_.find(':') != std::string::npos;
      const std::string hostHeader =
          (isIPv6Literal ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
      stream_->async_handshake(hostHeader, path_.empty() ? "/" : path_, std::move(done));
    }
  }

  void applySocketOptions() {
    auto& socket = lowestLayer().socket();
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &settings_.keepAliveIdleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &settings_.keepAliveIntervalSeconds,
                 sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &settings_.keepAliveProbeCount, sizeof(int));
    // Kernels without these options refuse them, and keep their own bounds.
    if (settings_.retransmissionTimeoutFloorMicros > 0) {
      ::setsockopt(fd, IPPROTO_TCP, tcpRetransmissionTimeoutFloorMicros,
                   &settings_.retransmissionTimeoutFloorMicros, sizeof(int));
    }
    if (settings_.retransmissionTimeoutCeilingMillis > 0) {
      ::setsockopt(fd, IPPROTO_TCP, tcpRetransmissionTimeoutCeilingMillis,
                   &settings_.retransmissionTimeoutCeilingMillis, sizeof(int));
    }
    if (settings_.unsentBytesLimit > 0) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &settings_.unsentBytesLimit, sizeof(int));
    }
  }

  void received(const ErrorCode& error) {
    auto onReceived = std::move(onReceived_);
    onReceived_ = nullptr;
    if (finished_ || !onReceived) return;
    Received result;
    if (!error) {
      const auto data = receiveBuffer_.data();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      result.message.emplace(bytes, bytes + data.size());
      result.isText = stream_->got_text();
      receiveBuffer_.consume(data.size());
      if (receiveBuffer_.capacity() > keptReceiveBufferBytes) receiveBuffer_.shrink_to_fit();
      onReceived(std::move(result));
      return;
    }
    if (error == websocket::error::closed) {
      result.isCloseFrame = true;
    } else if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      result.isEndOfStream = true;
    } else {
      result.error = error.message();
    }
    onReceived(result);
    if (!result.error.empty()) finish({TransportState::Kind::failed, result.error});
  }

  void queue(Outgoing outgoing) {
    if (finished_) {
      if (outgoing.onSent) outgoing.onSent("the connection is closed");
      return;
    }
    outgoing_.push_back(std::move(outgoing));
    writeNext();
  }

  void writeNext() {
    if (writing_ || !ready_ || finished_ || outgoing_.empty()) return;
    writing_ = true;
    auto written = continuesOnThisThread(
        [self = this->shared_from_this()](const ErrorCode& error, auto&&...) { self->wrote(error); });
    const Outgoing& next = outgoing_.front();
    if (next.isCloseFrame) {
      stream_->async_close(websocket::close_reason(next.closeCode), std::move(written));
    } else {
      stream_->async_write(asio::buffer(*next.message), std::move(written));
    }
  }

  void wrote(const ErrorCode& error) {
    writing_ = false;
    if (outgoing_.empty()) return;  // cancelled meanwhile: already answered
    Outgoing done = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (done.onSent) done.onSent(error ? error.message() : std::string());
    if (error) {
      finish({TransportState::Kind::failed, error.message()});
    } else {
      writeNext();
    }
  }

  // The first outcome counts; a TLS success before the WebSocket handshake settles it already.
  void settleAuthentication(AuthAttempt::Outcome outcome, std::string line) {
    if (!authAttempt_ || isAuthenticationSettled_) return;
    isAuthenticationSettled_ = true;
    authAttempt_->settle(outcome, std::move(line));
  }

  // A connection that never came up. One the throttle follows, still unsettled, is settled with
  // the failure: a wrong guess when the peer offered a key, otherwise no authentication; either
  // way the throttle writes its line, once per source.
  void failSetup(const std::string& error) {
    if (!authAttempt_ || isAuthenticationSettled_) {
      return finish({TransportState::Kind::failed, error});
    }
    const std::string shown = PeerText::forLog(error);
    if (keyOffered_) {
      settleAuthentication(AuthAttempt::Outcome::failed,
                           "⚠️ 加密連線（TLS-PSK）建立失敗：對方使用的教室 PIN 與本機不同: " + shown);
    } else {
      settleAuthentication(AuthAttempt::Outcome::noAuthentication,
                           "PeerConnection 連線失敗: " + shown);
    }
    TransportState state{TransportState::Kind::failed, error};
    state.isLoggedPerSource = true;
    finish(state);
  }

  // Reports the final state once, closes the socket and answers every queued send.
  void finish(TransportState state) {
    if (finished_) return;
    finished_ = true;
    settleAuthentication(AuthAttempt::Outcome::noAuthentication, {});
    ready_ = false;
    ErrorCode ignored;
    resolver_.cancel();
    lowestLayer().socket().close(ignored);
    auto unsent = std::move(outgoing_);
    outgoing_.clear();
    report(state);
    for (auto& outgoing : unsent) {
      if (outgoing.onSent) outgoing.onSent("the connection is closed");
    }
    onReceived_ = nullptr;
  }

  void report(const TransportState& state) {
    if (onState_) onState_(state);
  }

  std::shared_ptr<StrandQueue> io_;
  Settings settings_;  // before the TLS context, which points at it
  bool isServer_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string path_;
  tcp::resolver resolver_;
  std::unique_ptr<ssl::context> tlsContext_;
  std::optional<Stream> stream_;
  beast::flat_buffer receiveBuffer_;
  StateHandler onState_;
  ReceiveHandler onReceived_;
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool ready_ = false;
  bool finished_ = false;
  // An accepted connection the authentication-failure throttle follows.
  std::shared_ptr<AuthAttempt> authAttempt_;
  bool isAuthenticationSettled_ = false;
  bool keyOffered_ = false;  // set by the server's key callback, during the handshake
};

}  // namespace

std::shared_ptr<WebSocketTransport> WebSocketTransport::makeClient(std::shared_ptr<StrandQueue> io,
                                                                   std::string host,
                                                                   std::uint16_t port,
                                                                   std::string path,
                                                                   Settings settings) {
  if (settings.useTLS) {
    return std::make_shared<BeastTransport<true>>(std::move(io), std::move(settings),
                                                  std::move(host), port, std::move(path));
  }
  return std::make_shared<BeastTransport<false>>(std::move(io), std::move(settings),
                                                 std::move(host), port, std::move(path));
}

std::shared_ptr<WebSocketTransport> WebSocketTransport::makeServer(std::shared_ptr<StrandQueue> io,
                                                                   AcceptedSocket socket,
                                                                   Settings settings) {
  if (settings.useTLS) {
    return std::make_shared<BeastTransport<true>>(std::move(io), std::move(settings),
                                                  std::move(socket));
  }
  return std::make_shared<BeastTransport<false>>(std::move(io), std::move(settings),
                                                 std::move(socket));
}

}  // namespace orvessa
