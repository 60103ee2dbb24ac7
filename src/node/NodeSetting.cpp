/*
 * Maps each NodeSetting to the name it carries and back through one eight-entry table searched
 * linearly, so a name read back gives the same setting, and relates each setting to the
 * ProtectedSetting it stands for.
 */
#include "node/NodeSetting.h"

#include <array>
#include <utility>

namespace orvessa {
namespace {

constexpr std::array<std::pair<NodeSetting, std::string_view>, 8> names{{
    {NodeSetting::classroomPIN, "classroomPIN"},
    {NodeSetting::tls, "tls"},
    {NodeSetting::multicastGroup, "multicastGroup"},
    {NodeSetting::relayMode, "relayMode"},
    {NodeSetting::dualDisplay, "dualDisplay"},
    {NodeSetting::startAtLogin, "startAtLogin"},
    {NodeSetting::updateChannel, "updateChannel"},
    {NodeSetting::adminPassword, "adminPassword"},
}};

}  // namespace

std::string_view nodeSettingName(NodeSetting setting) {
  for (const auto& [each, name] : names) {
    if (each == setting) return name;
  }
  // A value outside the table gives an empty name, and no setting has that name.
  return {};
}

std::optional<NodeSetting> nodeSettingNamed(std::string_view name) {
  for (const auto& [each, eachName] : names) {
    if (eachName == name) return each;
  }
  return std::nullopt;
}

std::optional<ProtectedSetting> protectedSettingOf(NodeSetting setting) {
  switch (setting) {
    case NodeSetting::classroomPIN:
      return ProtectedSetting::classroomPIN;
    case NodeSetting::tls:
      return ProtectedSetting::tls;
    case NodeSetting::multicastGroup:
      return ProtectedSetting::multicastGroup;
    case NodeSetting::relayMode:
      return ProtectedSetting::relayMode;
    case NodeSetting::dualDisplay:
      return ProtectedSetting::dualDisplay;
    case NodeSetting::startAtLogin:
      return ProtectedSetting::startAtLogin;
    case NodeSetting::updateChannel:
      return ProtectedSetting::updateChannel;
    // The administrator password has no protected counterpart and falls through to none, as does
    // any value outside the listed cases.
    case NodeSetting::adminPassword:
      break;
  }
  return std::nullopt;
}

}  // namespace orvessa
