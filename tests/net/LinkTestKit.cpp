
/*
 * Test helpers for links. LinkEvents appends every callback a link fires to a mutex-guarded list
 * and signals a condition variable, so a test can block until a predicate over that list holds.
 * LinkServer listens on a system-chosen loopback port and wraps each accepted socket in a
 * PeerConnection that shares one command queue and one parameter set; nextLink hands them out
 * oldest first, and nextReadyLink also attaches a recorder, starts the link and waits for it to be
 * ready. The free functions build byte buffers, endpoints and frame records.
 */
#include "LinkTestKit.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace orvessa::test {

// Each callback kind is matched against `skip` by exact string; a skipped kind leaves that field
// of Callbacks default-constructed.
void LinkEvents::attach(PeerLink& link, const std::vector<std::string>& skip) {
  auto wanted = [&](const std::string& kind) {
    return std::find(skip.begin(), skip.end(), kind) == skip.end();
  };
  // The lambda captures the shared State pointer, not `this`, so each callback copy keeps the
  // list, lock and condition variable alive on its own.
  auto record = [state = state_](Event event) {
    std::lock_guard guard(state->lock);
    state->events.push_back(std::move(event));
    state->changed.notify_all();
  };
  PeerConnection::Callbacks callbacks;
  if (wanted("state")) {
    callbacks.onStateChange = [record](const TransportState& state) {
      record({"state", {}, TransportState::name(state.kind)});
    };
  }
  if (wanted("command")) {
    callbacks.onCommand = [record](const CommandMessage& message) {
      // A missing payload is recorded as empty text, so it cannot be told apart from an empty
      // payload.
      record({"command", {}, message.payload().value_or("")});
    };
  }
  if (wanted("frame")) callbacks.onFrame = [record](Bytes bytes) { record({"frame", bytes, {}}); };
  if (wanted("fzt2")) callbacks.onFZT2 = [record](Bytes bytes) { record({"fzt2", bytes, {}}); };
  if (wanted("multidisplay")) {
    callbacks.onMultiDisplayFrame = [record](MultiDisplayStreamPacket packet) {
      // Only the packet's video data is kept; its other fields are dropped.
      record({"multidisplay", packet.videoData, {}});
    };
  }
  if (wanted("audio")) {
    callbacks.onAudio = [record](Bytes pcm, AudioFormatInfo format) {
      // The sample rate is cast to int and becomes the event text, so a fractional rate is
      // truncated.
      record({"audio", pcm, std::to_string(static_cast<int>(format.sampleRate))});
    };
  }
  if (wanted("airplay")) {
    callbacks.onAirPlayAudio = [record](AirPlayAudioPacket packet) {
      record({"airplay", packet.pcm, {}});
    };
  }
  if (wanted("soundcast")) {
    callbacks.onSoundCast = [record](Bytes bytes) { record({"soundcast", bytes, {}}); };
  }
  if (wanted("keyframe")) callbacks.onKeyframeNeeded = [record] { record({"keyframe", {}, {}}); };
  if (wanted("lost")) callbacks.onConnectionLost = [record] { record({"lost", {}, {}}); };
  if (wanted("refused")) {
    callbacks.onCommandRefused = [record](const std::string& line) {
      record({"refused", {}, line});
    };
  }
  if (wanted("error")) {
    callbacks.onError = [record](const std::string& error) { record({"error", {}, error}); };
  }
  link.setCallbacks(std::move(callbacks));
}

// Same locked append and notify as the installed callbacks, for events a test adds itself.
void LinkEvents::record(Event event) {
  std::lock_guard guard(state_->lock);
  state_->events.push_back(std::move(event));
  state_->changed.notify_all();
}

bool LinkEvents::waitFor(const std::function<bool(const std::vector<Event>&)>& predicate,
                         std::chrono::milliseconds timeout) {
  std::unique_lock guard(state_->lock);
  // The predicate runs with the lock held, both before the first wait and after each notify, so it
  // must not call count() or all(). Returns true at once if it already holds and false on timeout.
  return state_->changed.wait_for(guard, timeout, [&] { return predicate(state_->events); });
}

bool LinkEvents::waitForKind(const std::string& kind, std::size_t count,
                             std::chrono::milliseconds timeout) {
  return waitFor(
      [&](const std::vector<Event>& events) {
        // Uses at least `count`, so events beyond the expected number still satisfy the wait.
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto& e) {
                 return e.kind == kind;
               })) >= count;
      },
      timeout);
}

std::size_t LinkEvents::count(const std::string& kind) const {
  std::lock_guard guard(state_->lock);
  return static_cast<std::size_t>(std::count_if(state_->events.begin(), state_->events.end(),
                                                [&](auto& e) { return e.kind == kind; }));
}

std::vector<LinkEvents::Event> LinkEvents::all() const {
  std::lock_guard guard(state_->lock);
  // Returns a copy taken under the lock, so the caller can read it while callbacks keep arriving.
  return state_->events;
}

LinkServer::LinkServer(PeerLinkParameters parameters)
    : parameters_(std::move(parameters)),
      commandQueue_(WorkerPool::shared().makeQueue("test.main")) {
  std::string error;
  // Port 0 lets the system choose a free port; failing to listen throws, which fails the test that
  // built the server.
  listener_ = TcpListener::open(WorkerPool::shared().makeStrandQueue("test.listener"), 0, error);
  if (!listener_) throw std::runtime_error("cannot listen: " + error);
  // The handler runs on the listener's strand and captures `this`, so the destructor stops the
  // listener before the members it uses are destroyed.
  listener_->start([this](AcceptedSocket socket) {
    auto link = PeerConnection::accepted(WorkerPool::shared(), std::move(socket), commandQueue_, parameters_);
    std::lock_guard guard(lock_);
    links_.push_back(std::move(link));
    accepted_.notify_all();
  });
}

LinkServer::~LinkServer() { listener_->stop(); }

std::shared_ptr<PeerConnection> LinkServer::nextLink(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  // Oldest link first; nullptr when nothing arrived within the timeout.
  if (!accepted_.wait_for(guard, timeout, [&] { return !links_.empty(); })) return nullptr;
  auto link = links_.front();
  links_.erase(links_.begin());
  return link;
}

std::shared_ptr<PeerConnection> LinkServer::nextReadyLink(LinkEvents& events,
                                                       const std::vector<std::string>& skip) {
  auto link = nextLink();
  if (!link) return nullptr;
  // Callbacks go in before start() so no early event is missed.
  events.attach(*link, skip);
  link->start();
  // The predicate ignores the events and polls isReady(), so readiness is noticed when an event is
  // recorded or, failing that, on the final check at timeout.
  if (!events.waitFor([&](auto&) { return link->isReady(); })) return nullptr;
  return link;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::shared_ptr<StrandQueue> advertiserQueue() {
  return WorkerPool::shared().makeStrandQueue("orvessa.bonjour.advertiser");
}

PeerEndpoint loopback(std::uint16_t port) { return PeerEndpoint{std::nullopt, "127.0.0.1", port, "/"}; }

std::vector<std::uint8_t> h264Record(bool isKeyframe, std::size_t size, std::uint8_t fill) {
  // A size below 5 is raised to 5 so the header fits: h264Record(true, 3, 7) gives "FZHV" then 1,
  // while h264Record(false, 8, 9) gives "FZHV", 0, 9, 9, 9.
  std::vector<std::uint8_t> record(std::max<std::size_t>(size, 5), fill);
  // Copies the four letters only, not the string literal's terminator.
  std::copy_n("FZHV", 4, record.begin());
  record[4] = isKeyframe ? 1 : 0;
  return record;
}

}  // namespace orvessa::test
