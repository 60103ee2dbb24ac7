#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/PeerLink.h"
#include "packets/AgentControlMessage.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

class PeerConnection;
class WorkerPool;

// The session agent's end of the local channel to the service: it connects to the service's
// socket, keeps trying every `retryInterval` while the service is absent or has gone (saying so
// once, not once a try), says a refusal's reason once, and hands each message the service sends
// to the handler of its kind. Requests go back with `send`.
//
// Queues: everything here, the handlers and the link's control messages, state changes and loss
// run on the main queue; the link's I/O on "orvessa.agent.io", its media on the link's callback
// queues.
class AgentClient : public std::enable_shared_from_this<AgentClient> {
 public:
  static constexpr const char* defaultSocketPath = "/run/orvessa/agent.sock";
  static constexpr std::chrono::seconds defaultRetryInterval{1};

  struct Dependencies {
    std::shared_ptr<SerialQueue> mainQueue;
    WorkerPool& pool;
    std::string socketPath;
    std::chrono::nanoseconds retryInterval = defaultRetryInterval;
  };

  using Handler = std::function<void(const AgentControlMessage&)>;

  static std::shared_ptr<AgentClient> create(Dependencies dependencies);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // Installed before `start`, on the main queue.
  // What the service's messages of `kind` go to; a kind without a handler is dropped.
  void handle(AgentControlMessage::Kind kind, Handler handler);
  // Lines for the person at the computer (the window's log and the diagnostic log): connected,
  // the service absent or gone, a refusal.
  std::function<void(const std::string& line)> onStatus;
  std::function<void(bool connected)> onConnectionChanged;
  // Fills in the media callbacks (frames, sound) of each new link to the service, before it
  // starts, for whoever plays them and asks the service for keyframes on that link. The client
  // sets its own state, control-message and loss callbacks over them.
  std::function<void(const std::shared_ptr<PeerLink>& link, PeerLink::Callbacks& callbacks)>
      attachMedia;

  void start();
  void stop();

  // Hands `message` to the service; false (and nothing sent) while not connected.
  bool send(const AgentControlMessage& message);
  bool isConnected() const { return connected_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  explicit AgentClient(Dependencies dependencies);

  void connect();
  void stateChanged(std::uint64_t attempt, const TransportState& state);
  void received(std::uint64_t attempt, const Bytes& body);
  void lost(std::uint64_t attempt);
  void say(const std::string& line);

  std::shared_ptr<SerialQueue> mainQueue_;
  WorkerPool& pool_;
  std::string socketPath_;
  std::chrono::nanoseconds retryInterval_;
  std::map<AgentControlMessage::Kind, Handler> handlers_;

  bool running_ = false;
  std::uint64_t attempt_ = 0;
  std::shared_ptr<PeerConnection> link_;
  bool connected_ = false;
  // Why the current attempt failed, as the transport said it.
  std::string failure_;
  // What was said about the service being away, so a retry each second says nothing new.
  bool saidAbsent_ = false;
  std::string saidRefusal_;
  bool saidUnreadable_ = false;
  TimerHandle retryTimer_;
};

}  // namespace orvessa
