#pragma once

#include <memory>

#include "guard/SettingsChangePolicy.h"
#include "node/NodeView.h"
#include "system/LoginStartSwitch.h"

namespace orvessa {

class CommandListener;
class KioskConfig;
class PreferenceStore;

// The node of this process: the listener's fields and hooks, and the settings as this process
// keeps them (the classroom context, the preference store, start at login). It decides every
// change itself with the settings policy, so the process that owns the settings (the service, or
// the one process) gets the same answer whoever asks. Main queue.
//
// It takes over the listener's `onChange` and its log's `onChange` while it lives.
class LocalNodeView final : public NodeView {
 public:
  struct Services {
    std::shared_ptr<CommandListener> listener;
    KioskConfig& kioskConfig;
    std::shared_ptr<PreferenceStore> preferences;
    LoginStartSwitch loginStart;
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
  SettingChangeAnswer applyAllowed(const SettingChange& change);
  SettingChangeAnswer changeAdminPassword(const SettingChange& change);

  Services services_;
  SettingsChangePolicy policy_;
};

}  // namespace orvessa
