/*
 * Maps each NodeRequest to the name it carries on the channel and back, by a linear search of one
 * four-entry table, so the two directions always agree.
 */
#include "node/NodeRequest.h"

#include <array>
#include <utility>

namespace orvessa {
namespace {

constexpr std::array<std::pair<NodeRequest, std::string_view>, 4> names{{
    {NodeRequest::clearLog, "clearLog"},
    {NodeRequest::checkForUpdates, "checkForUpdates"},
    {NodeRequest::startInPlaceUpdate, "startInPlaceUpdate"},
    {NodeRequest::restartAndApplyUpdate, "restartAndApplyUpdate"},
}};

}  // namespace

std::string_view nodeRequestName(NodeRequest request) {
  for (const auto& [each, name] : names) {
    if (each == request) return name;
  }
  // A value outside the table gives an empty name, which `nodeRequestNamed` matches to no request.
  return {};
}

std::optional<NodeRequest> nodeRequestNamed(std::string_view name) {
  for (const auto& [each, eachName] : names) {
    if (eachName == name) return each;
  }
  return std::nullopt;
}

}  // namespace orvessa
