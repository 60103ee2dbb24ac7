/*
 * Builds and reads the node's messages on the local channel, each an AgentControlMessage of one
 * kind with flat text fields. A setting change travels as `changeSetting` with its request number
 * as decimal text, the setting's table name and its value. The service answers with
 * `settingResult`, which echoes that request text and carries the accepted flag and the answer's
 * text. `settingChange` and `request` check both the kind and the name and give none on a
 * mismatch; `answer` reads its fields without checking the kind.
 */
#include "node/NodeControlMessages.h"

namespace orvessa {

using Kind = AgentControlMessage::Kind;

AgentControlMessage NodeControlMessages::changeSetting(std::uint64_t request,
                                                       const SettingChange& change) {
  AgentControlMessage message(Kind::changeSetting,
                              {{"request", std::to_string(request)},
                               {"setting", std::string(nodeSettingName(change.setting))},
                               {"value", change.value}});
  // The key is set only when a password came with the change, so the reader can tell a change with
  // no password from one with an empty password.
  if (change.adminPassword) message.fields["adminPassword"] = *change.adminPassword;
  return message;
}

std::optional<SettingChange> NodeControlMessages::settingChange(const AgentControlMessage& message) {
  if (message.kind != Kind::changeSetting) return std::nullopt;
  const auto setting = nodeSettingNamed(message.text("setting"));
  if (!setting) return std::nullopt;
  SettingChange change{
      .setting = *setting, .value = message.text("value"), .adminPassword = std::nullopt};
  if (message.fields.contains("adminPassword")) change.adminPassword = message.text("adminPassword");
  return change;
}

AgentControlMessage NodeControlMessages::settingResult(const std::string& request,
                                                       const SettingChangeAnswer& answer) {
  AgentControlMessage message(Kind::settingResult, {{"request", request}, {"text", answer.text}});
  message.setFlag("accepted", answer.accepted);
  return message;
}

SettingChangeAnswer NodeControlMessages::answer(const AgentControlMessage& message) {
  return {message.flag("accepted"), message.text("text")};
}

AgentControlMessage NodeControlMessages::nodeRequest(NodeRequest request) {
  return AgentControlMessage(Kind::nodeRequest, {{"action", std::string(nodeRequestName(request))}});
}

std::optional<NodeRequest> NodeControlMessages::request(const AgentControlMessage& message) {
  if (message.kind != Kind::nodeRequest) return std::nullopt;
  return nodeRequestNamed(message.text("action"));
}

AgentControlMessage NodeControlMessages::logLine(const std::string& line, bool cleared) {
  AgentControlMessage message(Kind::logLine, {{"line", line}});
  // The flag is written only when true, so an ordinary line carries no `cleared` field at all.
  if (cleared) message.setFlag("cleared", true);
  return message;
}

}  // namespace orvessa
