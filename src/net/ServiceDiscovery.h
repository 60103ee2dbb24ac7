#pragma once

#include <memory>

#include "net/ServiceBrowser.h"
#include "net/ServicePublisher.h"

namespace orvessa {

// The platform's DNS-SD service (Avahi on Linux) as the advertiser and the browser see it. The
// core never includes the platform's headers; the node hands an implementation in.
class ServiceDiscovery {
 public:
  virtual ~ServiceDiscovery() = default;

  virtual std::shared_ptr<ServicePublisher> makePublisher() = 0;
  virtual std::shared_ptr<ServiceBrowser> makeBrowser() = 0;
};

}  // namespace orvessa
