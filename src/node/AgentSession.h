#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packets/AgentControlMessage.h"
#include "packets/Bytes.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

class AdminPasswordCheck;
class KioskModeController;
class NodeView;

// The service's side of one admitted session agent: it tells the agent what to show and passes
// on what the person asked for. On start the agent gets the whole `state` (the lock's fields and
// the node's, "node.*") and the recent on-screen log lines; after that a new `state` on every
// change (several changes in one turn of the main queue make one message) and each new log line.
//
// The agent shows the lock; it does not keep it. Its requests (an emergency unlock, a password
// for the unlock panel, a settings change, leave to quit) are decided here; an agent that goes
// away changes nothing in the lock, and the next one is told the state at once.
//
// Main queue: everything, including the kiosk's change notices and the link's control messages.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  struct Services {
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<KioskModeController> kiosk;
    // The node of this process, which decides and applies a settings change as it does for a
    // window of its own.
    NodeView& settings;
    // The node's fields for the window, keys "node.*"; none: the lock's fields only.
    std::function<std::map<std::string, std::string>()> nodeFields;
    // The on-screen log's lines so far, oldest first.
    std::function<std::vector<std::string>()> recentLogLines;
    // Where the agent's messages go (the local channel's link).
    std::function<void(const AgentControlMessage&)> send;
    // The wipe's one-line report, when the session's folders were wiped; none: dropped.
    std::function<void(const std::string& request, const std::string& report)> onWipeReport;
    // One line for the diagnostic log.
    std::function<void(const std::string& line)> log;
    // Checks the administrator password an agent's quit request carries (the pause after wrong
    // ones is the settings' too).
    AdminPasswordCheck& adminPassword;
  };

  static std::shared_ptr<AgentSession> create(Services services, std::string sessionID);
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  const std::string& sessionID() const { return sessionID_; }

  // Sends the state and the recent log lines, and follows the kiosk from now on.
  void start();
  // The node's fields changed; the agent gets a new state once this turn of the queue is over.
  void stateChanged();
  // A new on-screen log line.
  void logLine(const std::string& line);
  // One "ORVC" message from the agent (its bytes after the magic).
  void handle(ByteView body);
  // The same, already read (by a caller that looked at its kind first).
  void handle(const AgentControlMessage& message);
  // The agent sent bytes that are no message: one log line, nothing else.
  void unreadableMessage();
  // The link is gone: nothing more is sent.
  void stop();

  // The `state` message as it stands now.
  AgentControlMessage stateMessage() const;

  // Public for make_shared; use `create`.
  AgentSession(Services services, std::string sessionID);

 private:
  void sendState();
  void send(const AgentControlMessage& message);
  void changeSetting(const AgentControlMessage& message);
  void answerQuit(const AgentControlMessage& message);

  Services services_;
  std::string sessionID_;
  bool stopped_ = false;
  bool statePending_ = false;
  std::uint64_t kioskObserver_ = 0;
};

}  // namespace orvessa
