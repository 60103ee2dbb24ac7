#pragma once

#include <functional>

#include "node/SettingChange.h"
#include "node/SettingChangeAnswer.h"

class QObject;

namespace orvessa {

class NodeView;
class ProtectedSettingGate;

// How every control of the window and the tray asks for a settings change: a protected setting
// first goes through the gate, which collects the administrator password when one is stored (a
// cancel ends it there), then the node decides and answers, at once in one process, later from
// the service.
class SettingRequest {
 public:
  // `answered` runs once, unless `owner` (the widget that shows the answer; none: always) is gone
  // by the time the answer comes.
  static void send(NodeView& node, ProtectedSettingGate& gate, SettingChange change,
                   QObject* owner, std::function<void(const SettingChangeAnswer&)> answered);
};

}  // namespace orvessa
