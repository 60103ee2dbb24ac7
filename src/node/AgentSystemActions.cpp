/*
 * Carries out the service's system actions. Power actions run locally through the power chain; all
 * the others become control messages to the one agent link now served. Keep-awake is a count, and
 * only its 0→1 and 1→0 steps send a message; the state is handed over when the served link
 * changes. Each wipe is kept in `pendingWipes_` with a numeric request id and the link it went to.
 * `handleAgentMessage` pairs reports with those entries, and `agentLost` answers the entries left
 * for a lost link.
 */
#include "node/AgentSystemActions.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "control/DecimalText.h"
#include "net/PeerLink.h"
#include "system/SystemPowerChain.h"

namespace orvessa {

using Kind = AgentControlMessage::Kind;

AgentSystemActions::AgentSystemActions(std::unique_ptr<SystemPowerChain> powerChain, LogSink log)
    : powerChain_(std::move(powerChain)), log_(std::move(log)) {
  // The chain's failures go to the same on-screen sink as the not-done lines.
  if (powerChain_ && log_) powerChain_->setLogSink(log_);
}

AgentSystemActions::~AgentSystemActions() = default;

void AgentSystemActions::serve(std::shared_ptr<PeerLink> agent) {
  // Serving the same link again sends nothing, so the agent gets no duplicate keep-awake message.
  if (agent == agent_) return;
  // The session that is left keeps the displays awake no longer; the new one takes over.
  if (agent_ && keepAwakeEngagements_ > 0) {
    AgentControlMessage released(Kind::keepAwake);
    released.setFlag("engaged", false);
    send(*agent_, released);
  }
  agent_ = std::move(agent);
  // With two engagements outstanding, switching links sends engaged=false to the old one and
  // engaged=true to the new one; the count stays 2.
  if (agent_ && keepAwakeEngagements_ > 0) {
    AgentControlMessage engaged(Kind::keepAwake);
    engaged.setFlag("engaged", true);
    send(*agent_, engaged);
  }
}

void AgentSystemActions::agentLost(const std::shared_ptr<PeerLink>& agent) {
  if (!agent) return;
  std::vector<WipeReport> unanswered;
  // Entries are matched by link pointer, so wipes sent to another link stay pending.
  std::erase_if(pendingWipes_, [&](PendingWipe& wipe) {
    if (wipe.agent != agent.get()) return false;
    unanswered.push_back(std::move(wipe.done));
    return true;
  });
  // Losing a link that is not the served one leaves `agent_` as it is.
  if (agent == agent_) agent_.reset();
  // The answers run only after `erase_if` has finished, never while it walks the vector.
  for (auto& done : unanswered) {
    const std::string line =
        "session agent gone before it reported the wipe of Documents and Downloads: not known "
        "whether it was done";
    if (log_) log_(line);
    if (done) done(line);
  }
}

bool AgentSystemActions::handleAgentMessage(const std::shared_ptr<PeerLink>& agent,
                                            const AgentControlMessage& message) {
  // Every other kind returns false so the caller handles it.
  if (message.kind != Kind::wipeReport) return false;
  const std::string request = message.text("request");
  auto found = std::find_if(pendingWipes_.begin(), pendingWipes_.end(), [&](const PendingWipe& wipe) {
    return wipe.agent == agent.get() && wipe.request == request;
  });
  // A report nobody asked this agent for (a replay, another session's agent) answers nothing.
  if (found == pendingWipes_.end()) return true;
  // The entry is erased before `done` runs, so a callback that starts another wipe sees the slot
  // already free.
  WipeReport done = std::move(found->done);
  pendingWipes_.erase(found);
  if (done) done(message.text("report"));
  return true;
}

void AgentSystemActions::runPowerAction(PowerAction action) {
  if (powerChain_) powerChain_->runSystemEventScript(action);
}

void AgentSystemActions::launchApplication(const std::string& applicationID) {
  if (!agent_) {
    notDone("launch " + applicationID);
    return;
  }
  send(*agent_, AgentControlMessage(Kind::launchApplication, {{"applicationID", applicationID}}));
}

void AgentSystemActions::wipeUserFolders(WipeReport done) {
  std::string refusal;
  if (!agent_) {
    refusal = notDoneLine("wipe of Documents and Downloads");
  } else if (pendingWipes_.size() >= maxPendingWipes) {
    refusal = "session agent busy: wipe of Documents and Downloads not done (" +
              std::to_string(maxPendingWipes) + " wipes still unreported)";
  }
  if (!refusal.empty()) {
    if (log_) log_(refusal);
    if (done) done(refusal);
    return;
  }
  // Ids start at 1 and grow with each wipe sent; refused wipes use no id.
  const std::string request = std::to_string(nextWipeRequest_++);
  pendingWipes_.push_back(PendingWipe{request, agent_.get(), std::move(done)});
  send(*agent_, AgentControlMessage(Kind::wipeUserFolders, {{"request", request}}));
}

void AgentSystemActions::setBrightness(float level) {
  // NaN or infinite levels are dropped without a log line.
  if (!std::isfinite(level)) return;
  // For example, 1.5 clamps to 1.0 and -0.2 to 0.0; the value is sent as text with 4 digits from
  // `DecimalText::fixed`.
  const double clamped = std::clamp(static_cast<double>(level), 0.0, 1.0);
  const std::string text = DecimalText::fixed(clamped, 4);
  if (!agent_) {
    notDone("brightness " + text);
    return;
  }
  send(*agent_, AgentControlMessage(Kind::setBrightness, {{"level", text}}));
}

void AgentSystemActions::engageKeepAwake() {
  // Only the first engagement sends. A second one makes the count 2 and sends nothing. With no
  // agent the count still rises, and `serve` sends engaged later.
  if (++keepAwakeEngagements_ != 1 || !agent_) return;
  AgentControlMessage engaged(Kind::keepAwake);
  engaged.setFlag("engaged", true);
  send(*agent_, engaged);
}

void AgentSystemActions::releaseKeepAwake() {
  // A release at zero is ignored, so the count never goes below 0.
  if (keepAwakeEngagements_ == 0) return;
  if (--keepAwakeEngagements_ != 0 || !agent_) return;
  AgentControlMessage released(Kind::keepAwake);
  released.setFlag("engaged", false);
  send(*agent_, released);
}

void AgentSystemActions::send(PeerLink& agent, const AgentControlMessage& message) {
  agent.sendAgentControl(message.encoded());
}

void AgentSystemActions::notDone(const std::string& what) {
  if (log_) log_(notDoneLine(what));
}

std::string AgentSystemActions::notDoneLine(const std::string& what) {
  // For example, `notDone("launch X")` logs "no session agent: launch X not done".
  return std::string(notDonePrefix) + what + " not done";
}

}  // namespace orvessa
