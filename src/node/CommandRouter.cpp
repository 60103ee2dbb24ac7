/*
 * Turns each decoded teacher command into its action on this node, through the services the router
 * was built with. Both entry points end in obey. A teacher link passes its link, so orders are
 * logged on screen and answers go back on it. The relay's upstream passes no link, so nothing is
 * logged or replied, and only a lock hands its outcome back to the caller. Work that finishes
 * later, the termination timer and the wipe's report, holds the alive_ handle weakly and does
 * nothing once the router is gone.
 */
#include "node/CommandRouter.h"

#include <charconv>
#include <cmath>

#include "control/PeerText.h"
#include "guard/KioskConfig.h"
#include "guard/KioskError.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "node/ProbeControl.h"
#include "node/StreamControl.h"
#include "system/BrightnessManager.h"
#include "system/SystemActions.h"

namespace orvessa {

CommandRouter::CommandRouter(Services services) : services_(std::move(services)) {}

// from_chars takes no leading '+', so one is stripped first. A sign right after it is refused, so
// "+-0.5" gives none while "-0.5" still parses. Example: "+1" becomes "1" and yields 1.0.
std::optional<float> CommandRouter::brightnessLevel(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  float level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  // The whole text must be consumed, so "0.5x" stops early and is refused; an empty text or a bare
  // "+" fails here too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (!std::isfinite(level)) return std::nullopt;
  const double percent = static_cast<double>(level) * 100.0;
  // The percentage is the level times 100. At 9.2e18 or more in magnitude it is refused, since the
  // header says it then has no integer form. Example: "5e17" gives 5e19 and yields none.
  if (std::fabs(percent) >= 9.2e18) return std::nullopt;
  return level;
}

void CommandRouter::fromTeacherLink(const CommandMessage& message,
                                    const std::shared_ptr<PeerLink>& link) {
  obey(message, link);
}

std::optional<std::string> CommandRouter::fromRelayUpstream(const CommandMessage& message) {
  switch (message.type()) {
    case CommandType::lock:
      obey(message, nullptr);
      // obey just ran with no link, so no reply went out. The same lock-result payload a teacher
      // link would get is returned for the relay engine to send upstream.
      return CommandMessage::lockResultAckPayload(services_.kiosk->lockOutcome().text());
    case CommandType::unlock:
    case CommandType::setBrightness:
    case CommandType::streamStart:
    case CommandType::streamStop:
      obey(message, nullptr);
      break;
    default:
      break;
  }
  return std::nullopt;
}

// `link` is none for the relay's upstream: nothing is announced then, and nothing answered.
void CommandRouter::obey(const CommandMessage& message, const std::shared_ptr<PeerLink>& link) {
  const bool fromLink = link != nullptr;
  auto announce = [&](std::string line) {
    if (fromLink) services_.log(std::move(line));
  };
  const auto& payload = message.payload();
  switch (message.type()) {
    case CommandType::hello:
      services_.greet(message, link);
      break;
    case CommandType::lock:
      announce("收到鎖定指令");
      services_.kiosk->enterKiosk();
      // What the lock achieved goes back to whoever ordered it: a lock that covers no screen or
      // blocks no input is never taken for a whole one.
      if (fromLink) {
        services_.reply(link, CommandType::helloAck,
                        CommandMessage::lockResultAckPayload(services_.kiosk->lockOutcome().text()));
      }
      break;
    case CommandType::unlock:
      announce("收到解鎖指令");
      services_.kiosk->exitKiosk();
      break;
    case CommandType::shutdown:
      announce("收到關機指令");
      shutdownOrRestart(PowerAction::shutdown);
      break;
    case CommandType::restart:
      announce("收到重新啟動指令");
      shutdownOrRestart(PowerAction::restart);
      break;
    case CommandType::launchApp:
      if (payload) services_.systemActions.launchApplication(*payload);
      break;
    case CommandType::deleteAllFiles:
      announce("收到清空文件指令（Documents + Downloads）");
      wipeUserFolders(link);
      break;
    case CommandType::setAdminPassword:
      if (payload) setAdminPassword(*payload);
      break;
    case CommandType::setBrightness:
      if (payload) setBrightness(*payload, fromLink);
      break;
    case CommandType::switchDisplay:
      if (payload) announce("收到切換顯示器通知：" + PeerText::forLog(*payload));
      break;
    case CommandType::relayAssign:
      services_.relayAssign(message);
      break;
    case CommandType::relayDegrade:
      services_.relayDegrade(message);
      break;
    case CommandType::streamStart:
      // A teacher link's start carries its own payload. From the upstream, the node instead
      // follows the stream the relay already receives.
      if (fromLink) {
        services_.stream.start(payload);
      } else {
        services_.stream.startRelayed();
      }
      break;
    case CommandType::streamStop:
      services_.stream.stopAll();
      break;
    case CommandType::multicastProbeStart:
      // When no probeReportLink function is set, the probe starts with no link for its reports.
      services_.probe.start(services_.probeReportLink ? services_.probeReportLink() : nullptr);
      break;
    case CommandType::multicastProbeStop:
      services_.probe.stop();
      break;
    case CommandType::ping:
      services_.reply(link, CommandType::pong, payload);
      break;
    default:
      // helloAck, wipeResult, streamFrame, requestKeyframe, relayRegister, relayTelemetry,
      // multicastProbeReport and pong need nothing from a student.
      break;
  }
}

void CommandRouter::shutdownOrRestart(PowerAction action) {
  // The quit guard is authorized and the kiosk left before the power action, so neither holds the
  // application back. The process itself is ended terminateDelay (800 ms) later, and only if the
  // router still lives then.
  services_.quitGuard.authorizeQuit();
  services_.kiosk->exitKiosk();
  services_.systemActions.runPowerAction(action);
  std::weak_ptr<CommandRouter*> weak = alive_;
  services_.mainQueue->postAfter(terminateDelay, [weak] {
    if (auto self = weak.lock()) (*self)->services_.terminateApplication();
  });
}

void CommandRouter::wipeUserFolders(const std::shared_ptr<PeerLink>& link) {
  // The report may come later (from the session's agent): the link may be gone by then.
  std::weak_ptr<CommandRouter*> weak = alive_;
  std::weak_ptr<PeerLink> weakLink = link;
  // The result is logged even when the teacher link is gone; only the wipeResult answer needs the
  // link to be alive.
  services_.systemActions.wipeUserFolders([weak, weakLink](std::string result) {
    auto self = weak.lock();
    if (!self) return;
    (*self)->services_.log(result);
    if (auto alive = weakLink.lock()) {
      (*self)->services_.reply(alive, CommandType::wipeResult, std::move(result));
    }
  });
}

void CommandRouter::setAdminPassword(const std::string& password) {
  try {
    services_.kioskConfig.setAdminPasswordFromTeacher(password);
    services_.log("已接收教師端下發的管理員密碼");
  } catch (const KioskError& error) {
    services_.log(error.description());
  }
}

void CommandRouter::setBrightness(const std::string& payload, bool announce) {
  const auto level = brightnessLevel(payload);
  // An unreadable level is dropped silently, with nothing applied or logged.
  if (!level) return;
  services_.systemActions.setBrightness(*level);
  if (announce) {
    services_.log("收到亮度指令：" + std::to_string(BrightnessManager::percent(*level)) + "%");
  }
}

}  // namespace orvessa
