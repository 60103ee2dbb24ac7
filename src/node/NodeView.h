#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/NodeRequest.h"
#include "node/NodeState.h"
#include "node/SettingChange.h"
#include "node/SettingChangeAnswer.h"

namespace orvessa {

// What the window and the tray read of the node and ask of it, wherever the node runs: in this
// process (LocalNodeView over the listener) or in the service (RemoteNodeView over the agent's
// channel). Main queue: every member is called there and every callback runs there.
class NodeView {
 public:
  virtual ~NodeView() = default;

  // The node's fields now.
  virtual NodeState state() const = 0;
  // The on-screen log, oldest line first.
  virtual const std::deque<std::string>& logLines() const = 0;
  // The classroom PIN, only where this process holds it (one process): the window's PIN field
  // starts from it. A node in another process never sends it.
  virtual std::optional<std::string> classroomPIN() const = 0;

  virtual void perform(NodeRequest request) = 0;
  // The node decides (the administrator password rule) and answers once, later or at once;
  // `answered` is not called when the node goes away first.
  virtual void changeSetting(SettingChange change,
                             std::function<void(const SettingChangeAnswer&)> answered) = 0;

  // A field of `state()` changed: its name (NodeState's comments). Not called for the log.
  std::function<void(std::string_view field)> onChange;
  // A line was added to the log, or (`cleared`, empty line) it was emptied.
  std::function<void(const std::string& line, bool cleared)> onLogChanged;
};

}  // namespace orvessa
