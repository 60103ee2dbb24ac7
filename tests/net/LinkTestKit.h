#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/PeerConnection.h"
#include "net/TcpListener.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace orvessa::test {

// Records what a link reports, from whichever queue, so a test can wait for it.
class LinkEvents {
 public:
  struct Event {
    std::string kind;  // "command", "frame", "fzt2", "multidisplay", "audio", "airplay", ...
    std::vector<std::uint8_t> bytes;
    std::string text;
  };

  // Installs every callback of `link` (those named in `skip` stay unset).
  void attach(PeerLink& link, const std::vector<std::string>& skip = {});
  void record(Event event);

  // Waits until `predicate` holds over the events seen so far.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool waitForKind(const std::string& kind, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::size_t count(const std::string& kind) const;
  std::vector<Event> all() const;

 private:
  // Shared with the callbacks, which may still run after this recorder is gone.
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A listener on a free loopback port whose accepted connections become server links.
class LinkServer {
 public:
  explicit LinkServer(PeerLinkParameters parameters = {});
  ~LinkServer();

  std::uint16_t port() const { return listener_->port(); }
  // The next accepted link, not yet started: install callbacks, then start it.
  std::shared_ptr<PeerConnection> nextLink(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next accepted link with `events` attached (less the callbacks in `skip`), started, once
  // it is ready; none when nothing arrived or it never became ready.
  std::shared_ptr<PeerConnection> nextReadyLink(LinkEvents& events,
                                                const std::vector<std::string>& skip = {});
  const std::shared_ptr<SerialQueue>& commandQueue() const { return commandQueue_; }

 private:
  PeerLinkParameters parameters_;
  std::shared_ptr<SerialQueue> commandQueue_;
  std::shared_ptr<TcpListener> listener_;
  std::mutex lock_;
  std::condition_variable accepted_;
  std::vector<std::shared_ptr<PeerConnection>> links_;
};

std::vector<std::uint8_t> bytesOf(const std::string& text);
PeerEndpoint loopback(std::uint16_t port);
// A strand of the shared pool for an advertiser under test.
std::shared_ptr<StrandQueue> advertiserQueue();
// "FZHV" + keyframe flag + filler, `size` bytes long: what a teacher's H.264 frame record looks
// like to the send path.
std::vector<std::uint8_t> h264Record(bool isKeyframe, std::size_t size, std::uint8_t fill);

}  // namespace orvessa::test
