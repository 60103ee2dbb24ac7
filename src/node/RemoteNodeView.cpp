/*
 * Mirrors the node for the session agent. receive routes the service's state, logLine and
 * settingResult messages into state_, the on-screen log and the waiting answers, and returns false
 * for any other kind. changeSetting numbers each request from nextRequest_ and files its callback
 * in waiting_ under that number as text, which settingResult's "request" field looks up.
 * connected_ is set by every state and cleared by channelLost, which also answers every waiting
 * callback as refused.
 */
#include "node/RemoteNodeView.h"

#include <utility>
#include <vector>

#include "node/NodeControlMessages.h"
#include "node/NodeStateFields.h"
#include "packets/AgentControlMessage.h"

namespace orvessa {

using Kind = AgentControlMessage::Kind;

RemoteNodeView::RemoteNodeView(Send send) : send_(std::move(send)) {}

bool RemoteNodeView::receive(const AgentControlMessage& message) {
  switch (message.kind) {
    case Kind::state:
      applyState(message);
      return true;
    case Kind::logLine:
      applyLogLine(message);
      return true;
    case Kind::settingResult:
      applyResult(message);
      return true;
    default:
      return false;
  }
}

void RemoteNodeView::applyState(const AgentControlMessage& message) {
  connected_ = true;
  NodeState next = NodeStateFields::state(message.fields);
  // The changed fields are found before state_ is replaced, and onChange runs after, so a handler
  // reads the new state.
  const std::vector<std::string_view> changed = NodeStateFields::changedFields(state_, next);
  state_ = std::move(next);
  for (std::string_view field : changed) {
    if (onChange) onChange(field);
  }
}

void RemoteNodeView::applyLogLine(const AgentControlMessage& message) {
  if (message.flag("cleared")) {
    log_.clear();
    if (onLogChanged) onLogChanged({}, true);
    return;
  }
  log_.append(message.text("line"));
  // The line as kept (a long one is cut).
  if (onLogChanged) onLogChanged(log_.lines().back(), false);
}

void RemoteNodeView::applyResult(const AgentControlMessage& message) {
  const auto found = waiting_.find(message.text("request"));
  if (found == waiting_.end()) return;  // not asked, or answered already
  auto answered = std::move(found->second);
  waiting_.erase(found);
  if (answered) answered(NodeControlMessages::answer(message));
}

void RemoteNodeView::channelLost() {
  connected_ = false;
  // waiting_ is emptied before any callback runs, so a callback that asks again is not answered by
  // this loop.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [request, answered] : waiting) {
    if (answered) answered({false, channelLostText});
  }
}

void RemoteNodeView::perform(NodeRequest request) {
  if (send_) send_(NodeControlMessages::nodeRequest(request));
}

void RemoteNodeView::changeSetting(SettingChange change,
                                   std::function<void(const SettingChangeAnswer&)> answered) {
  if (!connected_ || !send_) {
    if (answered) answered({false, channelLostText});
    return;
  }
  // Example: the first request gets 1 and is filed under "1".
  const std::uint64_t request = nextRequest_++;
  waiting_.emplace(std::to_string(request), std::move(answered));
  if (send_) send_(NodeControlMessages::changeSetting(request, change));
}

}  // namespace orvessa
