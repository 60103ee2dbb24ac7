#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/NodeRequest.h"
#include "node/SettingChange.h"
#include "node/SettingChangeAnswer.h"
#include "packets/AgentControlMessage.h"

namespace orvessa {

// The node's part of the local channel's messages, written and read in one place for both ends:
// the window's requests (`changeSetting`, `nodeRequest`), the service's answers
// (`settingResult`) and its log lines (`logLine`).
class NodeControlMessages {
 public:
  static AgentControlMessage changeSetting(std::uint64_t request, const SettingChange& change);
  // None unless a `changeSetting` naming a known setting.
  static std::optional<SettingChange> settingChange(const AgentControlMessage& message);

  static AgentControlMessage settingResult(const std::string& request,
                                           const SettingChangeAnswer& answer);
  static SettingChangeAnswer answer(const AgentControlMessage& message);

  static AgentControlMessage nodeRequest(NodeRequest request);
  // None unless a `nodeRequest` naming a known action.
  static std::optional<NodeRequest> request(const AgentControlMessage& message);

  // `cleared`: the log was emptied (the line is then empty).
  static AgentControlMessage logLine(const std::string& line, bool cleared = false);
};

}  // namespace orvessa
