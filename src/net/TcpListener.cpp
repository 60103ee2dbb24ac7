#include "net/TcpListener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#include "control/DiagLog.h"
#include "runtime/StrandQueue.h"

namespace orvessa {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

class AsioTcpListener final : public TcpListener {
 public:
  AsioTcpListener(std::shared_ptr<StrandQueue> queue, tcp::acceptor acceptor)
      : queue_(std::move(queue)), acceptor_(std::move(acceptor)) {
    ErrorCode ignored;
    port_ = acceptor_.local_endpoint(ignored).port();
  }

  std::uint16_t port() const override { return port_; }

  void start(OnAccepted onAccepted) override {
    asio::post(queue_->executor(), [self = sharedSelf(), onAccepted = std::move(onAccepted)] {
      std::lock_guard guard(self->acceptorLock_);
      if (self->stopped_) return;
      self->onAccepted_ = onAccepted;
      self->acceptNext();
    });
  }

  // Closes the socket before returning, so the port is free again for whoever binds it next
  // (a restarted listener on the same port must not find it still taken).
  void stop() override {
    std::lock_guard guard(acceptorLock_);
    stopped_ = true;
    ErrorCode ignored;
    acceptor_.close(ignored);
    onAccepted_ = nullptr;
  }

 private:
  std::shared_ptr<AsioTcpListener> sharedSelf() {
    return std::static_pointer_cast<AsioTcpListener>(shared_from_this());
  }

  // Under acceptorLock_.
  void acceptNext() {
    acceptor_.async_accept([self = sharedSelf()](const ErrorCode& error, tcp::socket socket) {
      OnAccepted onAccepted;
      {
        std::lock_guard guard(self->acceptorLock_);
        if (self->stopped_ || error == asio::error::operation_aborted) return;
        onAccepted = self->onAccepted_;
      }
      if (error) {
        // Out of descriptors and the like: the condition usually lasts, and accepting again at
        // once would spin and flood the log. Say so once, then try again a little later.
        if (!self->acceptFailing_) {
          DiagLog::log("TCP listener on port " + std::to_string(self->port_) +
                       " could not accept a connection: " + error.message() +
                       "; trying again every " + std::to_string(acceptRetryDelay.count()) + " ms");
        }
        self->acceptFailing_ = true;
        std::weak_ptr<AsioTcpListener> weak = self;
        self->queue_->postAfter(acceptRetryDelay, [weak] {
          auto alive = weak.lock();
          if (!alive) return;
          std::lock_guard guard(alive->acceptorLock_);
          if (!alive->stopped_) alive->acceptNext();
        });
        return;
      }
      self->acceptFailing_ = false;
      if (onAccepted) {
        ErrorCode ignored;
        const bool isIPv6 = socket.local_endpoint(ignored).address().is_v6();
        onAccepted(AcceptedSocket(socket.release(), isIPv6));
      }
      std::lock_guard guard(self->acceptorLock_);
      if (!self->stopped_) self->acceptNext();
    });
  }

  static constexpr std::chrono::milliseconds acceptRetryDelay{100};

  std::shared_ptr<StrandQueue> queue_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // The acceptor is used from its queue (accepting) and from whichever thread stops it.
  std::mutex acceptorLock_;
  OnAccepted onAccepted_;
  bool stopped_ = false;
  bool acceptFailing_ = false;  // accepting queue only
};

std::optional<tcp::acceptor> bind(const StrandQueue& queue, const tcp::endpoint& endpoint,
                                  ErrorCode& error) {
  tcp::acceptor acceptor(queue.executor());
  acceptor.open(endpoint.protocol(), error);
  if (error) return std::nullopt;
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  acceptor.bind(endpoint, error);
  if (error) return std::nullopt;
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::nullopt;
  return acceptor;
}

}  // namespace

std::shared_ptr<TcpListener> TcpListener::open(std::shared_ptr<StrandQueue> queue,
                                               std::uint16_t port, std::string& error) {
  ErrorCode failure;
  if (auto dualStack = bind(*queue, tcp::endpoint(tcp::v6(), port), failure)) {
    return std::make_shared<AsioTcpListener>(queue, std::move(*dualStack));
  }
  // A port already taken is taken for IPv4 too; only a missing IPv6 stack is worth a retry.
  if (failure == asio::error::address_in_use) {
    error = failure.message();
    return nullptr;
  }
  if (auto ipv4 = bind(*queue, tcp::endpoint(tcp::v4(), port), failure)) {
    return std::make_shared<AsioTcpListener>(queue, std::move(*ipv4));
  }
  error = failure.message();
  return nullptr;
}

}  // namespace orvessa
