#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/ServiceBrowseChange.h"

namespace orvessa {

class SerialQueue;

// Browses the local network for one DNS-SD service type and reports services as they appear,
// change and disappear. A browser runs once: started, then cancelled.
class ServiceBrowser {
 public:
  struct Handlers {
    // Each batch of changes, in order.
    std::function<void(std::vector<ServiceBrowseChange>)> onChanges;
    // Browsing failed for good; nothing more is reported.
    std::function<void(std::string error)> onFailure;
  };

  virtual ~ServiceBrowser() = default;

  // Starts browsing `type` ("_classroom-ctrl._tcp.") in the default domains; every handler
  // runs as a task on `queue`.
  virtual void start(std::string_view type, std::shared_ptr<SerialQueue> queue,
                     Handlers handlers) = 0;
  // Stops browsing; no handler runs after this returns, except one already running.
  virtual void cancel() = 0;
};

}  // namespace orvessa
