#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net/ServiceBrowser.h"
#include "platform/linux/AvahiDiscovery.h"

struct AvahiServiceBrowser;
struct AvahiServiceResolver;

namespace orvessa {

// Browsing one service type with Avahi. A service is reported once it has been resolved (its
// TXT record, address and port known), whatever the number of interfaces and protocols it is
// seen on; it is kept resolved, so a new TXT record or a new port is reported as a change. It is
// reported removed when it is gone everywhere, or when the daemon goes away (it comes back
// when the daemon does).
class AvahiBrowser final : public ServiceBrowser, public AvahiDiscovery::Member {
 public:
  static std::shared_ptr<AvahiBrowser> make(
      std::shared_ptr<AvahiDiscovery> discovery);
  ~AvahiBrowser() override;

  void start(std::string_view type, std::shared_ptr<SerialQueue> queue,
             Handlers handlers) override;
  void cancel() override;

  // Poll thread.
  void clientRunning(AvahiClient* client) override;
  void clientLost() override;
  void apply();
  void browseEvent(int interface, int protocol, int event, const char* name, const char* type,
                   const char* domain);
  void resolved(AvahiServiceResolver* resolver, int event, const char* name, const char* type,
                const char* domain, const std::string& host, std::uint16_t port,
                TXTRecord txt);

 private:
  struct PrivateTag {};

 public:
  AvahiBrowser(PrivateTag, std::shared_ptr<AvahiDiscovery> discovery);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // name, type, domain
  struct Service {
    std::set<std::pair<int, int>> seenOn;  // interface, protocol
    AvahiServiceResolver* resolver = nullptr;
    std::optional<ServiceBrowseResult> reported;
  };
  // Shared with tasks on the owner's queue, which may run after cancel.
  struct Delivery {
    std::mutex lock;
    Handlers handlers;
    bool cancelled = false;
  };

  void createBrowser(AvahiClient* client);
  void forgetAll(bool reportRemovals);
  void deliverChanges(std::vector<ServiceBrowseChange> changes);
  void deliverFailure(std::string error);

  const std::shared_ptr<AvahiDiscovery> discovery_;
  const std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
  // Under the poll's lock.
  AvahiTimeout* wakeTimer_ = nullptr;
  std::string type_;
  std::shared_ptr<SerialQueue> queue_;
  bool wanted_ = false;
  ::AvahiServiceBrowser* browser_ = nullptr;
  std::map<Key, Service> services_;
};

}  // namespace orvessa
