#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/CommandMessage.h"
#include "runtime/SerialQueue.h"
#include "system/PowerAction.h"

namespace orvessa {

class KioskConfig;
class KioskModeController;
class PeerLink;
class ProbeControl;
class QuitGuard;
class StreamControl;
class SystemActions;

// Where a teacher's command becomes its action, whichever way it reached this node:
//   - from a teacher link (student mode): every command; the orders are announced on the screen
//     and answers go back on that link;
//   - from the relay's upstream, passed down by the relay engine to a relay that also shows the
//     stream: only lock, unlock, brightness and the stream orders, silently (the engine has
//     logged what it forwarded), and a stream start follows the relayed stream.
// What only the node's wiring can do with its links (greeting, relay assignment and degrade) it is
// asked to do through the link-side services.
//
// Main queue only. Holds itself weakly in every callback it leaves behind.
class CommandRouter {
 public:
  // A shutdown or restart ends the application this long after the power chain was started.
  static constexpr std::chrono::milliseconds terminateDelay{800};

  // References must outlive the router.
  struct Services {
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<KioskModeController> kiosk;
    SystemActions& systemActions;
    KioskConfig& kioskConfig;
    QuitGuard& quitGuard;
    StreamControl& stream;
    ProbeControl& probe;
    // The on-screen log.
    std::function<void(std::string line)> log;
    // Ends the process through the application's quit path.
    std::function<void()> terminateApplication;
    // The link side (NodeWiring's).
    std::function<void(const CommandMessage&, const std::shared_ptr<PeerLink>&)> greet;
    std::function<void(const std::shared_ptr<PeerLink>&, CommandType, std::optional<std::string>)>
        reply;
    std::function<void(const CommandMessage&)> relayAssign;
    std::function<void(const CommandMessage&)> relayDegrade;
    // Where a multicast probe's reports go; none: nowhere.
    std::function<std::shared_ptr<PeerLink>()> probeReportLink;
  };

  explicit CommandRouter(Services services);
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  // A command that came on a teacher link and passed the classroom gate.
  void fromTeacherLink(const CommandMessage& message, const std::shared_ptr<PeerLink>& link);
  // A command the relay engine passed down from its upstream; the caller has checked that this
  // relay shows the stream. Returns the answer for the upstream, if the command has one: a lock's
  // outcome, as a teacher link would get it.
  std::optional<std::string> fromRelayUpstream(const CommandMessage& message);

  // A decimal level as the teacher writes it ("0.5", "+1", "1e-1"); none for anything else
  // ("+-0.5" included), and for levels that are not finite or whose percentage has no integer
  // form.
  static std::optional<float> brightnessLevel(std::string_view text);

 private:
  void obey(const CommandMessage& message, const std::shared_ptr<PeerLink>& link);
  void shutdownOrRestart(PowerAction action);
  void wipeUserFolders(const std::shared_ptr<PeerLink>& link);
  void setAdminPassword(const std::string& password);
  void setBrightness(const std::string& payload, bool announce);

  Services services_;
  // Lets the wipe's report and the termination timer reach this object only while it lives.
  std::shared_ptr<CommandRouter*> alive_ = std::make_shared<CommandRouter*>(this);
};

}  // namespace orvessa
