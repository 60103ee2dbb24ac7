#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packets/AgentControlMessage.h"
#include "system/SystemActions.h"

namespace orvessa {

class PeerLink;
class SystemPowerChain;

// The service's system actions. Shutting down and restarting are the computer's, so the service
// runs them itself (the power chain through logind, allowed to the service's user by the
// package's polkit rule). Launching an application, wiping the folders, the brightness and
// keeping the displays awake belong to the person's desktop session, so they go as messages to
// the session agent the service serves now; with none, they are logged as not done and a wipe
// is answered with that line, so the teacher still hears back.
//
// Keep-awake is a count here: engagements made while no agent is served reach the next one, and
// an agent that goes takes its own inhibitor with it (it ends with its process), so nothing is
// sent for it. Main queue only, `serve` and `agentLost` included.
class AgentSystemActions : public SystemActions {
 public:
  // Wipes sent and not yet reported; a teacher's further wipes are answered as not done.
  static constexpr std::size_t maxPendingWipes = 8;
  static constexpr std::string_view notDonePrefix = "no session agent: ";

  using LogSink = std::function<void(std::string line)>;

  // `log` takes the on-screen lines (the power chain's failures and the actions not done).
  AgentSystemActions(std::unique_ptr<SystemPowerChain> powerChain, LogSink log);
  ~AgentSystemActions() override;

  // The agent whose session the actions go to from now on, in place of any other.
  void serve(std::shared_ptr<PeerLink> agent);
  // `agent`'s link is lost. Its unreported wipes are answered as not done; nothing else happens
  // when it was not the one served.
  void agentLost(const std::shared_ptr<PeerLink>& agent);
  // A message that came from `agent`; true when it was this object's (a wipe's report).
  bool handleAgentMessage(const std::shared_ptr<PeerLink>& agent,
                          const AgentControlMessage& message);

  void runPowerAction(PowerAction action) override;
  void launchApplication(const std::string& applicationID) override;
  void wipeUserFolders(WipeReport done) override;
  void setBrightness(float level) override;
  void engageKeepAwake() override;
  void releaseKeepAwake() override;

  bool hasAgent() const { return agent_ != nullptr; }
  int keepAwakeEngagements() const { return keepAwakeEngagements_; }

 private:
  struct PendingWipe {
    std::string request;
    const PeerLink* agent;  // identity only, never used
    WipeReport done;
  };

  void send(PeerLink& agent, const AgentControlMessage& message);
  void notDone(const std::string& what);
  static std::string notDoneLine(const std::string& what);

  std::unique_ptr<SystemPowerChain> powerChain_;
  LogSink log_;
  std::shared_ptr<PeerLink> agent_;
  int keepAwakeEngagements_ = 0;
  std::uint64_t nextWipeRequest_ = 1;
  std::vector<PendingWipe> pendingWipes_;
};

}  // namespace orvessa
