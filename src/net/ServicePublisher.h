#pragma once

#include "net/PublishedService.h"

namespace orvessa {

// Announces one DNS-SD service on the local network and keeps it announced: through a name
// collision (the implementation picks another name and logs it) and through the discovery
// daemon going away and coming back. Any thread; nothing is reported back to the caller,
// because a listener serves whether or not it is announced.
class ServicePublisher {
 public:
  virtual ~ServicePublisher() = default;

  // Announces `service`, replacing what this publisher announced before. When only the TXT
  // record differs, the record is updated in place without withdrawing the service.
  virtual void publish(const PublishedService& service) = 0;
  // Withdraws the service, if any.
  virtual void withdraw() = 0;
};

}  // namespace orvessa
