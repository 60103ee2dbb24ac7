#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "node/NodeState.h"

namespace orvessa {

class NodeView;

// The node's fields as the flat text fields of the service's `state` message: one key per field,
// "node." followed by the field's name; an absent optional field has no key. Flags are "true" /
// "false", numbers decimal text, the downstream names and the release found JSON text. The
// reading side takes what it understands: an unknown key is ignored, a value it cannot read
// leaves that field at its initial value.
class NodeStateFields {
 public:
  static constexpr std::string_view prefix = "node.";

  static std::map<std::string, std::string> fields(const NodeState& state);
  static std::map<std::string, std::string> fields(const NodeView& view);
  static NodeState state(const std::map<std::string, std::string>& fields);

  // The names of the fields that differ, in NodeState's order.
  static std::vector<std::string_view> changedFields(const NodeState& before,
                                                     const NodeState& after);
};

}  // namespace orvessa
