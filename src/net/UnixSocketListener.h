#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvessa {

class StrandQueue;

// A listening Unix stream socket at a path in the file system, handing each accepted
// connection's descriptor to its owner (who then owns it). A socket file left at the path by an
// earlier run is replaced; anything else there is an error. The socket is open to every local
// user (mode 0666): who may use it is decided per connection from the kernel's credentials.
// Accepting runs on the queue given at creation; `stop` may be called from any thread, closes the
// socket and removes its file.
class UnixSocketListener : public std::enable_shared_from_this<UnixSocketListener> {
 public:
  using OnAccepted = std::function<void(int fd)>;

  // None, with `error` set, when the path cannot be bound.
  static std::shared_ptr<UnixSocketListener> open(std::shared_ptr<StrandQueue> queue,
                                                  std::string path, std::string& error);

  virtual ~UnixSocketListener() = default;
  virtual void start(OnAccepted onAccepted) = 0;
  virtual void stop() = 0;
};

}  // namespace orvessa
