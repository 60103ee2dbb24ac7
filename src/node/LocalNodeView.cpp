#include "node/LocalNodeView.h"

#include <string>

#include "control/ClassroomAuth.h"
#include "control/PinSearchEstimate.h"
#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "control/TextTrimming.h"
#include "guard/KioskConfig.h"
#include "guard/KioskError.h"
#include "multicast/MulticastGroup.h"
#include "multicast/MulticastTransport.h"
#include "net/AuthFailureThrottle.h"
#include "node/CommandListener.h"
#include "node/NodeStateFields.h"
#include "node/UpdateControl.h"
#include "system/UpdateChecker.h"

namespace orvessa {
namespace {

std::optional<bool> flagOf(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

SettingChangeAnswer refused(std::string text) { return {false, std::move(text)}; }

SettingChangeAnswer unreadable(NodeSetting setting) {
  const auto named = protectedSettingOf(setting);
  return refused("⚠️ 設定值無效，" +
                 std::string(named ? protectedSettingName(*named) : nodeSettingName(setting)) +
                 "未變更");
}

}  // namespace

LocalNodeView::LocalNodeView(Services services)
    : services_(std::move(services)), policy_(services_.kioskConfig) {
  services_.listener->onChange = [this](std::string_view field) {
    if (field == "log") return;  // the log has its own callback
    if (onChange) onChange(field);
  };
  services_.listener->log().onChange = [this](const std::string& line, bool cleared) {
    if (onLogChanged) onLogChanged(line, cleared);
  };
}

LocalNodeView::~LocalNodeView() {
  services_.listener->onChange = nullptr;
  services_.listener->log().onChange = nullptr;
}

NodeState LocalNodeView::state() const {
  NodeState state = services_.listener->state();
  state.hasAdminPassword = services_.kioskConfig.hasAdminPassword();
  state.adminPasswordRecordLost = services_.kioskConfig.isPasswordRecordLost();
  const auto pin = ClassroomAuth::classroomPIN();
  state.hasClassroomPIN = ClassroomAuth::isEnabled();
  state.pinSearchEstimate =
      PinSearchEstimate::summary(pin.value_or(""), AuthFailureThrottle::Limits{}.failuresPerSecond);
  state.isTLSEnabled = ClassroomAuth::isTLSEnabled();
  state.multicastGroup = MulticastTransport::group(services_.preferences.get());
  state.startAtLogin = services_.loginStart.isEnabled && services_.loginStart.isEnabled();
  if (services_.preferences) {
    state.updateChannel = UpdateChecker::preferredChannel(*services_.preferences);
  }
  return state;
}

const std::deque<std::string>& LocalNodeView::logLines() const {
  return services_.listener->log().lines();
}

std::optional<std::string> LocalNodeView::classroomPIN() const {
  return ClassroomAuth::classroomPIN();
}

void LocalNodeView::perform(NodeRequest request) {
  CommandListener& listener = *services_.listener;
  UpdateControl* update = listener.update();
  switch (request) {
    case NodeRequest::clearLog:
      listener.clearLog();
      break;
    case NodeRequest::checkForUpdates:
      if (update) update->checkForUpdatesManually();
      break;
    case NodeRequest::startInPlaceUpdate:
      if (update) update->startInPlaceUpdate();
      break;
    case NodeRequest::restartAndApplyUpdate:
      if (update) update->restartAndApplyUpdate();
      break;
  }
}

void LocalNodeView::changeSetting(SettingChange change,
                                  std::function<void(const SettingChangeAnswer&)> answered) {
  const NodeState before = state();
  const SettingChangeAnswer answer = apply(change);
  if (answered) answered(answer);
  // The settings have no callbacks of their own: whoever follows the node learns of the change
  // here (the service sends its state again).
  const NodeState after = state();
  for (std::string_view field : NodeStateFields::changedFields(before, after)) {
    if (onChange) onChange(field);
  }
}

SettingChangeAnswer LocalNodeView::apply(const SettingChange& change) {
  if (change.setting == NodeSetting::adminPassword) return changeAdminPassword(change);
  const ProtectedSetting setting = *protectedSettingOf(change.setting);
  SettingChangeAnswer answer{true, {}};
  const SettingChangeVerdict verdict =
      policy_.apply(setting, change.adminPassword, [&] { answer = applyAllowed(change); });
  if (!verdict.allowed()) return refused(verdict.refusal);
  return answer;
}

SettingChangeAnswer LocalNodeView::applyAllowed(const SettingChange& change) {
  const std::optional<bool> flag = flagOf(change.value);
  switch (change.setting) {
    case NodeSetting::classroomPIN: {
      const std::string_view pin = TextTrimming::trimmedWhitespaceAndNewlines(change.value);
      if (!pin.empty()) {
        ClassroomAuth::setClassroomPIN(pin);
      } else {
        // No PIN, no key: encryption goes off with it.
        ClassroomAuth::setClassroomPIN(std::nullopt);
        ClassroomAuth::setTLSEnabled(false);
      }
      return {true, {}};
    }
    case NodeSetting::tls:
      if (!flag) return unreadable(change.setting);
      ClassroomAuth::setTLSEnabled(*flag);
      return {true, {}};
    case NodeSetting::multicastGroup: {
      if (!services_.preferences) return unreadable(change.setting);
      const std::string group(TextTrimming::trimmedWhitespaceAndNewlines(change.value));
      if (group.empty()) {
        services_.preferences->remove(PreferenceKeys::multicastGroup);
        return {true, {}};
      }
      // Read as the receiver reads the stored text, so what is accepted is what it joins.
      const auto parsed = MulticastGroup::parse(group);
      if (!parsed || !parsed->isInMulticastRange()) {
        return refused("⚠️ 請輸入有效 IPv4 組播位址（224.x.x.x – 239.x.x.x）");
      }
      services_.preferences->write(PreferenceKeys::multicastGroup, PreferenceValue::text(group));
      return {true, {}};
    }
    case NodeSetting::relayMode:
      if (!flag) return unreadable(change.setting);
      services_.listener->setRelayMode(*flag, std::nullopt);
      return {true, {}};
    case NodeSetting::dualDisplay:
      if (!flag) return unreadable(change.setting);
      services_.listener->setRelayDualDisplay(*flag);
      return {true, {}};
    case NodeSetting::startAtLogin:
      if (!flag || !services_.loginStart.enable || !services_.loginStart.disable) {
        return unreadable(change.setting);
      }
      if (const auto error = *flag ? services_.loginStart.enable() : services_.loginStart.disable()) {
        return refused("自動啟動設定失敗：" + *error);
      }
      return {true, {}};
    case NodeSetting::updateChannel:
      if (!services_.preferences) return unreadable(change.setting);
      for (UpdateChannel channel : {UpdateChannel::stable, UpdateChannel::preview}) {
        if (change.value == rawValue(channel)) {
          UpdateChecker::setPreferredChannel(*services_.preferences, channel);
          return {true, {}};
        }
      }
      return unreadable(change.setting);
    case NodeSetting::adminPassword:
      break;
  }
  return unreadable(change.setting);
}

SettingChangeAnswer LocalNodeView::changeAdminPassword(const SettingChange& change) {
  KioskConfig& config = services_.kioskConfig;
  const bool hadPassword = config.hasAdminPassword();
  try {
    // With a password stored, the old one must come with the request (an absent one never
    // matches).
    config.setAdminPassword(change.value, hadPassword ? std::optional<std::string>(
                                                            change.adminPassword.value_or(""))
                                                      : std::nullopt);
  } catch (const KioskError& error) {
    if (error.which() == KioskError::Case::oldPasswordMismatch) return refused(error.description());
    return refused(std::string("保存失敗: ") + error.description());
  }
  return {true, {}};
}

}  // namespace orvessa
