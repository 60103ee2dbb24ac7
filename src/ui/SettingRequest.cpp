/*
 * Sends a settings change on behalf of a window or tray control. A protected setting first needs a
 * pass from the gate, then the node decides. The caller hears the answer unless its owner widget
 * is destroyed first.
 */
#include "ui/SettingRequest.h"

#include <QObject>
#include <QPointer>
#include <utility>

#include "guard/ProtectedSettingGate.h"
#include "node/NodeView.h"

namespace orvessa {

void SettingRequest::send(NodeView& node, ProtectedSettingGate& gate, SettingChange change,
                          QObject* owner,
                          std::function<void(const SettingChangeAnswer&)> answered) {
  if (const auto setting = protectedSettingOf(change.setting)) {
    const NodeState state = node.state();
    ProtectedSettingGate::Pass pass =
        gate.collect(*setting, state.hasAdminPassword, state.adminPasswordRecordLost);
    // A refused pass answers at once with the gate's refusal and never reaches the node.
    if (!pass.verdict.allowed()) {
      if (answered) answered({false, pass.verdict.refusal});
      return;
    }
    // For a protected setting, the password the gate collected replaces whatever the change
    // carried.
    change.adminPassword = std::move(pass.adminPassword);
  }
  // With no owner the answer always runs. With one, the QPointer turns null once the owner is
  // destroyed, and the answer is then dropped.
  const bool watched = owner != nullptr;
  QPointer<QObject> alive(owner);
  node.changeSetting(std::move(change),
                     [watched, alive, answered = std::move(answered)](const SettingChangeAnswer& answer) {
                       if (watched && !alive) return;
                       if (answered) answered(answer);
                     });
}

}  // namespace orvessa
