#pragma once

#include <optional>

#include "net/ServiceBrowseResult.h"

namespace orvessa {

// One change in the set of services a browser sees.
struct ServiceBrowseChange {
  enum class Kind { added, removed, changed, identical };

  Kind kind = Kind::identical;
  // Set for removed, changed and identical.
  std::optional<ServiceBrowseResult> oldResult;
  // Set for added, changed and identical.
  std::optional<ServiceBrowseResult> newResult;
  // The service's data changed in a way the two results may not show (its address or port
  // moved, or the platform says its metadata changed).
  bool metadataChanged = false;
};

}  // namespace orvessa
