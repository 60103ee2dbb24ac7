#pragma once

#include <functional>
#include <memory>
#include <string>

#include "guard/SettingsChangePolicy.h"
#include "node/NodeView.h"
#include "system/LoginStartSwitch.h"

namespace orvessa {

class AdminPasswordCheck;
class CommandListener;
class KioskConfig;
class PreferenceStore;

// The node of this process: the listener's fields and hooks, and the settings as this process
// keeps them (the classroom context, the preference store, start at login). It decides every
// change itself with the settings policy, so the process that owns the settings (the service, or
// the one process) gets the same answer whoever asks: the window of this process or a session
// agent's through the service. A value it cannot take is refused before the password is looked
// at, so a slip of the finger costs no attempt. Values and passwords are never logged; each
// decision is, by the setting's name. Main queue.
//
// It takes over the listener's `onChange` and its log's `onChange` while it lives.
class LocalNodeView final : public NodeView {
 public:
  struct Services {
    std::shared_ptr<CommandListener> listener;
    KioskConfig& kioskConfig;
    std::shared_ptr<PreferenceStore> preferences;
    LoginStartSwitch loginStart;
    // Every check of the administrator password, with its pause after wrong ones; the process's
    // one, shared with its other password prompts.
    AdminPasswordCheck& passwordCheck;
    // One line for the diagnostic log per decision; none: not logged.
    std::function<void(const std::string& line)> log;
  };

  explicit LocalNodeView(Services services);
  ~LocalNodeView() override;
  LocalNodeView(const LocalNodeView&) = delete;
  LocalNodeView& operator=(const LocalNodeView&) = delete;

  NodeState state() const override;
  const std::deque<std::string>& logLines() const override;
  std::optional<std::string> classroomPIN() const override;
  void perform(NodeRequest request) override;
  void changeSetting(SettingChange change,
                     std::function<void(const SettingChangeAnswer&)> answered) override;

 private:
  SettingChangeAnswer apply(const SettingChange& change);
  // Why the value cannot be taken; none when it can.
  std::optional<std::string> unreadableValue(const SettingChange& change) const;
  SettingChangeAnswer applyAllowed(const SettingChange& change);
  SettingChangeAnswer changeAdminPassword(const SettingChange& change);
  void log(const std::string& line) const;

  Services services_;
  SettingsChangePolicy policy_;
};

}  // namespace orvessa
