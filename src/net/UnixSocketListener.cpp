/*
 * Opens a Unix stream socket at a file path and accepts connections on it, one at a time, on a
 * strand queue. `open` clears a stale socket file, then binds, listens and sets the file's mode
 * before any listener object exists. `start` posts to the queue to store the handler and begin the
 * accept loop, and each completed accept queues the next. A mutex guards the acceptor, the handler
 * and the stopped flag because `stop` may run on any thread; once stopped, no further accept is
 * begun.
 */
#include "net/UnixSocketListener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>

#include "control/DiagLog.h"
#include "runtime/StrandQueue.h"

namespace orvessa {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using ErrorCode = boost::system::error_code;
// The pause before accepting again while accepting keeps failing, so a lasting error does not make
// the loop spin.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(500);

class AsioUnixSocketListener final : public UnixSocketListener {
 public:
  AsioUnixSocketListener(std::shared_ptr<StrandQueue> queue, Protocol::acceptor acceptor,
                         std::string path)
      : queue_(std::move(queue)), acceptor_(std::move(acceptor)), path_(std::move(path)) {}

  void start(OnAccepted onAccepted) override {
    asio::post(queue_->executor(), [self = sharedSelf(), onAccepted = std::move(onAccepted)] {
      std::lock_guard guard(self->lock_);
      // A stop that ran before this task reached the queue wins: no handler is stored and no
      // accept begins.
      if (self->stopped_) return;
      self->onAccepted_ = onAccepted;
      self->acceptNext();
    });
  }

  void stop() override {
    std::lock_guard guard(lock_);
    // Repeated stops do nothing, so the path is unlinked only once and a second stop cannot remove
    // a file bound at the same path afterwards.
    if (stopped_) return;
    stopped_ = true;
    ErrorCode ignored;
    acceptor_.close(ignored);
    onAccepted_ = nullptr;
    ::unlink(path_.c_str());
  }

 private:
  std::shared_ptr<AsioUnixSocketListener> sharedSelf() {
    return std::static_pointer_cast<AsioUnixSocketListener>(shared_from_this());
  }

  // Under lock_.
  void acceptNext() {
    acceptor_.async_accept([self = sharedSelf()](const ErrorCode& error, Protocol::socket socket) {
      OnAccepted onAccepted;
      {
        std::lock_guard guard(self->lock_);
        // Cancellation by `stop` arrives as operation_aborted and ends the loop quietly. The
        // handler is copied out so that it runs without the lock held.
        if (self->stopped_ || error == asio::error::operation_aborted) return;
        onAccepted = self->onAccepted_;
      }
      if (error) {
        // Out of descriptors and the like: say so once, try again a little later, never spin.
        if (!self->acceptFailing_) {
          // Logged only at the start of a run of failures; acceptFailing_ stays set until an
          // accept succeeds.
          DiagLog::log("本機通道 " + self->path_ + " 無法接受連線: " + error.message());
        }
        self->acceptFailing_ = true;
        std::weak_ptr<AsioUnixSocketListener> weak = self;
        self->queue_->postAfter(acceptRetryDelay, [weak] {
          auto alive = weak.lock();
          if (!alive) return;
          std::lock_guard guard(alive->lock_);
          if (!alive->stopped_) alive->acceptNext();
        });
        return;
      }
      self->acceptFailing_ = false;
      ErrorCode ignored;
      // Releasing hands the descriptor over, so closing the socket object does not close it; a
      // negative value leaves nothing to hand on.
      const int fd = socket.release(ignored);
      if (fd >= 0) {
        if (onAccepted) {
          onAccepted(fd);
        } else {
          ::close(fd);
        }
      }
      std::lock_guard guard(self->lock_);
      if (!self->stopped_) self->acceptNext();
    });
  }

  std::shared_ptr<StrandQueue> queue_;
  std::mutex lock_;
  Protocol::acceptor acceptor_;
  std::string path_;
  OnAccepted onAccepted_;
  bool stopped_ = false;
  bool acceptFailing_ = false;
};

}  // namespace

std::shared_ptr<UnixSocketListener> UnixSocketListener::open(std::shared_ptr<StrandQueue> queue,
                                                             std::string path, std::string& error) {
  struct stat existing {};
  // lstat judges a symbolic link at the path by the link itself, not by its target.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = path + " 已存在且不是通訊端";
      return nullptr;
    }
    ::unlink(path.c_str());  // left by an earlier run
  }
  Protocol::acceptor acceptor(queue->executor());
  ErrorCode failure;
  acceptor.open(Protocol(), failure);
  // Each step runs only if the steps before it succeeded; the first failure's message goes into
  // `error`.
  if (!failure) acceptor.bind(Protocol::endpoint(path), failure);
  if (!failure) acceptor.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) {
    error = "無法在 " + path + " 建立本機通道: " + failure.message();
    return nullptr;
  }
  ::chmod(path.c_str(), 0666);
  return std::make_shared<AsioUnixSocketListener>(std::move(queue), std::move(acceptor),
                                                  std::move(path));
}

}  // namespace orvessa
