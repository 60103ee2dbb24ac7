#pragma once

#include <string>

namespace orvessa {

// A DNS-SD service instance as browsing names it: instance name, service type and domain
// ("Room 3 Mac", "_classroom-ctrl._tcp", "local"). Two results are the same peer exactly when
// these three agree.
struct ServiceEndpoint {
  std::string name;
  std::string type;
  std::string domain;

  bool operator==(const ServiceEndpoint&) const = default;
};

}  // namespace orvessa
