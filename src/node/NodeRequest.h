#pragma once

#include <optional>
#include <string_view>

namespace orvessa {

// What the window asks of the node besides settings: the log and the update hooks.
enum class NodeRequest {
  clearLog,
  checkForUpdates,
  startInPlaceUpdate,
  restartAndApplyUpdate,
};

// The name the request carries ("clearLog", ...).
std::string_view nodeRequestName(NodeRequest request);
std::optional<NodeRequest> nodeRequestNamed(std::string_view name);

}  // namespace orvessa
