#pragma once

#include <functional>
#include <optional>
#include <string>

#include "packets/AgentControlMessage.h"

namespace orvessa {

class SystemActions;

// The session agent's side of the session actions: it runs what the service asks for (launch an
// application, wipe the folders, set the brightness, keep the displays awake) on the agent's own
// system actions, and answers a wipe with its report. It never runs a power action: shutting
// down and restarting are the service's, and no message asks the agent for them. A value that is
// out of range or not a number is refused with a log line and changes nothing.
//
// Keep-awake follows the service's "engaged" as a state, not a count: repeated messages engage
// once, and the engagement ends when the service goes. Main queue (the link's command queue).
class AgentActionExecutor {
 public:
  struct Services {
    // The agent's in-process actions; must outlive the executor.
    SystemActions& actions;
    // Sends a message to the service (the wipe's report); may run after `handle` has returned.
    std::function<void(const AgentControlMessage&)> reply;
    std::function<void(std::string line)> log;
  };

  explicit AgentActionExecutor(Services services);
  ~AgentActionExecutor();
  AgentActionExecutor(const AgentActionExecutor&) = delete;
  AgentActionExecutor& operator=(const AgentActionExecutor&) = delete;

  // True when `message` was a session action (run or refused); false for any other kind.
  bool handle(const AgentControlMessage& message);
  // The link to the service is lost: the displays are kept awake no longer.
  void serviceLost();

  bool isKeepingAwake() const { return keepingAwake_; }

  // "0" ... "1" in plain decimal; none for anything else (a sign, an exponent, "nan", spaces).
  static std::optional<float> brightnessLevel(const std::string& text);

 private:
  void setKeepAwake(bool engaged);
  void refuse(const std::string& line);

  Services services_;
  bool keepingAwake_ = false;
};

}  // namespace orvessa
