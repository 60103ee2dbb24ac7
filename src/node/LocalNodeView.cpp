/*
 * Serves this process's node view. Its NodeState combines the listener's state with settings read
 * live from the kiosk config, classroom authentication, the preference store and the login switch.
 * A setting change is first checked for a readable value, then passed through the settings policy,
 * which wraps applyAllowed. The administrator password takes its own path through the shared
 * password check. After each change the state is read again, and onChange fires once for each
 * field that differs.
 */
#include "node/LocalNodeView.h"

#include <string>

#include "control/ClassroomAuth.h"
#include "control/PinSearchEstimate.h"
#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "control/TextTrimming.h"
#include "guard/AdminPasswordCheck.h"
#include "guard/KioskConfig.h"
#include "guard/KioskError.h"
#include "multicast/MulticastGroup.h"
#include "multicast/MulticastTransport.h"
#include "net/AuthFailureThrottle.h"
#include "node/CommandListener.h"
#include "node/NodeStateFields.h"
#include "node/UpdateControl.h"
#include "system/UpdateChannel.h"
#include "system/UpdateChecker.h"

namespace orvessa {
namespace {

// Only the exact texts "true" and "false" count; "True" or " true" gives none.
std::optional<bool> flagOf(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

SettingChangeAnswer refused(std::string text) { return {false, std::move(text)}; }

SettingChangeAnswer unreadable(NodeSetting setting) {
  // A setting with a protected counterpart is named by that counterpart's name; any other uses its
  // plain node name.
  const auto named = protectedSettingOf(setting);
  return refused("⚠️ 設定值無效，" +
                 std::string(named ? protectedSettingName(*named) : nodeSettingName(setting)) +
                 "未變更");
}

}  // namespace

LocalNodeView::LocalNodeView(Services services)
    : services_(std::move(services)), policy_(services_.passwordCheck) {
  // Both hooks capture this, which is why the destructor clears them again.
  services_.listener->onChange = [this](std::string_view field) {
    if (field == "log") return;  // the log has its own callback
    if (onChange) onChange(field);
  };
  services_.listener->log().onChange = [this](const std::string& line, bool cleared) {
    if (onLogChanged) onLogChanged(line, cleared);
  };
}

LocalNodeView::~LocalNodeView() {
  // Cleared so the listener never calls back into a destroyed view.
  services_.listener->onChange = nullptr;
  services_.listener->log().onChange = nullptr;
}

NodeState LocalNodeView::state() const {
  NodeState state = services_.listener->state();
  state.hasAdminPassword = services_.kioskConfig.hasAdminPassword();
  state.adminPasswordRecordLost = services_.kioskConfig.isPasswordRecordLost();
  const auto pin = ClassroomAuth::classroomPIN();
  state.hasClassroomPIN = ClassroomAuth::isEnabled();
  // The estimate uses an empty text when no PIN is set, and the default throttle's failures per
  // second as the guessing rate.
  state.pinSearchEstimate =
      PinSearchEstimate::summary(pin.value_or(""), AuthFailureThrottle::Limits{}.failuresPerSecond);
  state.isTLSEnabled = ClassroomAuth::isTLSEnabled();
  state.multicastGroup = MulticastTransport::group(services_.preferences.get());
  // Start at login reads as false when no isEnabled hook was given.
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
  // A listener without an update controller ignores all three update requests.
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
  // The state is read before and after, so that only fields the change actually altered are
  // reported. The answer goes out before those notices.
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
  // Every setting other than adminPassword is taken to have a protected counterpart.
  const ProtectedSetting setting = *protectedSettingOf(change.setting);
  const std::string name(protectedSettingName(setting));
  // The value is checked before the policy looks at the password, so a malformed value costs no
  // password attempt.
  if (auto refusal = unreadableValue(change)) return refused(std::move(*refusal));

  SettingChangeAnswer answer{true, {}};
  const SettingChangeVerdict verdict =
      policy_.apply(setting, change.adminPassword, [&] { answer = applyAllowed(change); });
  if (!verdict.allowed()) {
    log("本機設定變更已拒絕：" + name);
    return refused(verdict.refusal);
  }
  if (!answer.accepted) {
    log("本機設定變更未完成：" + name);
    return answer;
  }
  // With no administrator password set, anyone may change the setting. The caller then gets the
  // open-change notice in place of the setting's own answer text.
  if (verdict.outcome == SettingChangeVerdict::Outcome::open) {
    log("本機設定變更已套用（未設定管理員密碼，任何人都能變更）：" + name);
    return {true, SettingsChangePolicy::openChangeNotice(setting)};
  }
  log("本機設定變更已套用：" + name);
  return answer;
}

std::optional<std::string> LocalNodeView::unreadableValue(const SettingChange& change) const {
  const NodeSetting setting = change.setting;
  switch (setting) {
    // Any PIN text is accepted; one that is empty after trimming clears the PIN.
    case NodeSetting::classroomPIN:
      return std::nullopt;
    case NodeSetting::tls:
    case NodeSetting::relayMode:
    case NodeSetting::dualDisplay:
      if (!flagOf(change.value)) return unreadable(setting).text;
      return std::nullopt;
    case NodeSetting::startAtLogin:
      // Start at login also needs both the enable and the disable hooks, whichever way the flag
      // points.
      if (!flagOf(change.value) || !services_.loginStart.enable || !services_.loginStart.disable) {
        return unreadable(setting).text;
      }
      return std::nullopt;
    case NodeSetting::multicastGroup: {
      if (!services_.preferences) return unreadable(setting).text;
      const std::string group(TextTrimming::trimmedWhitespaceAndNewlines(change.value));
      if (group.empty()) return std::nullopt;  // back to the default
      // Read as the receiver reads the stored text, so what is accepted is what it joins.
      const auto parsed = MulticastGroup::parse(group);
      if (!parsed || !parsed->isInMulticastRange()) {
        return "⚠️ 請輸入有效 IPv4 組播位址（224.x.x.x – 239.x.x.x）";
      }
      return std::nullopt;
    }
    case NodeSetting::updateChannel:
      // The channel needs a store to write to, and a raw value that updateChannelFromRaw
      // recognises.
      if (!services_.preferences || !updateChannelFromRaw(change.value)) return unreadable(setting).text;
      return std::nullopt;
    case NodeSetting::adminPassword:
      break;
  }
  // apply sends adminPassword elsewhere, so it never arrives here; were it to, it would be
  // reported as unreadable.
  return unreadable(setting).text;
}

// The value was read by `unreadableValue` already.
SettingChangeAnswer LocalNodeView::applyAllowed(const SettingChange& change) {
  // The flag settings were already checked to hold "true" or "false", so the false default is
  // never used for them.
  const bool flag = flagOf(change.value).value_or(false);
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
      ClassroomAuth::setTLSEnabled(flag);
      return {true, {}};
    case NodeSetting::multicastGroup: {
      const std::string group(TextTrimming::trimmedWhitespaceAndNewlines(change.value));
      if (group.empty()) {
        services_.preferences->remove(PreferenceKeys::multicastGroup);
      } else {
        services_.preferences->write(PreferenceKeys::multicastGroup, PreferenceValue::text(group));
      }
      return {true, {}};
    }
    case NodeSetting::relayMode:
      services_.listener->setRelayMode(flag, std::nullopt);
      return {true, {}};
    case NodeSetting::dualDisplay:
      services_.listener->setRelayDualDisplay(flag);
      return {true, {}};
    case NodeSetting::startAtLogin: {
      // A failing hook returns an error text, which goes back to the asker inside the refusal.
      const auto error = flag ? services_.loginStart.enable() : services_.loginStart.disable();
      if (error) return refused("自動啟動設定失敗：" + *error);
      return {true, {}};
    }
    case NodeSetting::updateChannel:
      // No check is needed here, because unreadableValue already refused any raw value that cannot
      // be mapped.
      UpdateChecker::setPreferredChannel(*services_.preferences, *updateChannelFromRaw(change.value));
      return {true, {}};
    case NodeSetting::adminPassword:
      break;
  }
  return unreadable(change.setting);
}

SettingChangeAnswer LocalNodeView::changeAdminPassword(const SettingChange& change) {
  AdminPasswordCheck& check = services_.passwordCheck;
  KioskConfig& config = check.config();
  const bool hadPassword = config.hasAdminPassword();
  // The old password is checked by the store itself; the pause after wrong ones is the same as
  // for every other prompt of this password.
  if (hadPassword && check.isPaused()) {
    log("管理員密碼變更已拒絕：錯誤次數過多，暫停檢查中");
    return refused("⚠️ 管理員密碼錯誤次數過多，請稍後再試，管理員密碼未變更");
  }
  try {
    // With a password stored, the old one must come with the request (an absent one never
    // matches).
    config.setAdminPassword(change.value, hadPassword ? std::optional<std::string>(
                                                            change.adminPassword.value_or(""))
                                                      : std::nullopt);
  } catch (const KioskError& error) {
    log("管理員密碼變更已拒絕：" + std::string(error.description()));
    // Only a wrong old password counts toward the pause. Any other KioskError is reported as a
    // failed save.
    if (error.which() == KioskError::Case::oldPasswordMismatch) {
      check.recordWrong();
      return refused(error.description());
    }
    return refused(std::string("保存失敗: ") + error.description());
  }
  // A right old password is recorded with the check; setting a first password records nothing.
  if (hadPassword) check.recordRight();
  log(hadPassword ? "管理員密碼已變更" : "管理員密碼已設定");
  return {true, {}};
}

void LocalNodeView::log(const std::string& line) const {
  if (services_.log) services_.log(line);
}

}  // namespace orvessa
