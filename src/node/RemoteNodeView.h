#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "control/OnScreenLog.h"
#include "node/NodeView.h"

namespace orvessa {

struct AgentControlMessage;

// The node as the session agent sees it: the service's `state` and `logLine` messages fill it,
// and the window's requests go back as `changeSetting` (numbered, answered by the service's
// `settingResult`) and `nodeRequest`. It holds no setting and decides nothing: the service
// checks every request. Main queue.
class RemoteNodeView final : public NodeView {
 public:
  // Carries a message to the service.
  using Send = std::function<void(const AgentControlMessage&)>;

  explicit RemoteNodeView(Send send);

  // A message from the service. True when it was the node's (state, logLine, settingResult).
  bool receive(const AgentControlMessage& message);
  // The channel to the service is gone: the requests still waiting, and any made before the
  // next `state`, are answered refused.
  void channelLost();

  NodeState state() const override { return state_; }
  const std::deque<std::string>& logLines() const override { return log_.lines(); }
  // The service never sends the PIN.
  std::optional<std::string> classroomPIN() const override { return std::nullopt; }
  void perform(NodeRequest request) override;
  void changeSetting(SettingChange change,
                     std::function<void(const SettingChangeAnswer&)> answered) override;

  static constexpr const char* channelLostText = "⚠️ 與 Orvessa 服務的連線已中斷，設定未變更";

 private:
  void applyState(const AgentControlMessage& message);
  void applyLogLine(const AgentControlMessage& message);
  void applyResult(const AgentControlMessage& message);

  Send send_;
  // Until the service's first `state`, and again once the channel is lost, nobody answers.
  bool connected_ = false;
  NodeState state_;
  OnScreenLog log_;
  std::uint64_t nextRequest_ = 1;
  std::map<std::string, std::function<void(const SettingChangeAnswer&)>> waiting_;
};

}  // namespace orvessa
