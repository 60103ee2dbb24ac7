/*
 * Browses one DNS-SD type through Avahi and turns its browse and resolve callbacks into added,
 * changed and removed reports. The free callbacks forward to the browser on the poll thread.
 * services_ keys each instance by name, type and domain, tracks the interface/protocol pairs that
 * still see it and keeps one resolver per instance. start and cancel take the Delivery lock for
 * the handlers and the poll lock for Avahi state, and start arms a wake timer so the Avahi browser
 * is created on the poll thread. Reports are posted to the owner's queue and dropped there once
 * cancelled.
 */
#include "platform/linux/AvahiBrowser.h"

#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>

#include "platform/linux/AvahiConversions.h"
#include "runtime/SerialQueue.h"

namespace orvessa {
namespace {

void onBrowse(::AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
              AvahiLookupResultFlags, void* userdata) {
  static_cast<AvahiBrowser*>(userdata)->browseEvent(interface, protocol, event, name, type,
                                                    domain);
}

void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
               AvahiResolverEvent event, const char* name, const char* type, const char* domain,
               const char*, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
               AvahiLookupResultFlags, void* userdata) {
  std::string host;
  // Host stays empty unless the resolve succeeded with an address, and only a successful resolve
  // converts the TXT list.
  if (event == AVAHI_RESOLVER_FOUND && address) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    host = text;
    // A link-local IPv6 address is only usable with its interface.
    if (address->proto == AVAHI_PROTO_INET6 && host.rfind("fe80:", 0) == 0 && interface >= 0) {
      // For example, fe80::1 seen on interface 3 becomes fe80::1%3.
      host.append("%").append(std::to_string(interface));
    }
  }
  static_cast<AvahiBrowser*>(userdata)->resolved(
      resolver, event, name, type, domain, host, port,
      event == AVAHI_RESOLVER_FOUND ? AvahiConversions::txtRecord(txt) : TXTRecord{});
}

void onWake(AvahiTimeout*, void* userdata) { static_cast<AvahiBrowser*>(userdata)->apply(); }

}  // namespace

std::shared_ptr<AvahiBrowser> AvahiBrowser::make(std::shared_ptr<AvahiDiscovery> discovery) {
  // Timer and membership are set up under the poll lock because the poll thread is already
  // running; a clientRunning from join does nothing until start sets wanted_.
  auto browser = std::make_shared<AvahiBrowser>(PrivateTag{}, discovery);
  discovery->lock();
  browser->wakeTimer_ = discovery->makeTimer(&onWake, browser.get());
  discovery->join(browser.get());
  discovery->unlock();
  return browser;
}

AvahiBrowser::AvahiBrowser(PrivateTag, std::shared_ptr<AvahiDiscovery> discovery)
    : discovery_(std::move(discovery)) {}

AvahiBrowser::~AvahiBrowser() {
  // cancel frees the Avahi browser and every resolver first; leaving and freeing the timer then
  // remove the last Avahi references to this object.
  cancel();
  discovery_->lock();
  discovery_->leave(this);
  discovery_->freeTimer(wakeTimer_);
  discovery_->unlock();
}

void AvahiBrowser::start(std::string_view type, std::shared_ptr<SerialQueue> queue,
                         Handlers handlers) {
  {
    // Handlers sit under the delivery lock, apart from the poll lock, because queued tasks read
    // them without touching Avahi.
    std::lock_guard guard(delivery_->lock);
    delivery_->handlers = std::move(handlers);
  }
  discovery_->lock();
  type_ = AvahiConversions::withoutFinalDot(type);
  queue_ = std::move(queue);
  wanted_ = true;
  // The Avahi browser itself is made on the poll thread when the timer fires apply, not here.
  discovery_->arm(wakeTimer_);
  discovery_->unlock();
}

void AvahiBrowser::cancel() {
  {
    std::lock_guard guard(delivery_->lock);
    delivery_->cancelled = true;
    delivery_->handlers = {};
  }
  discovery_->lock();
  wanted_ = false;
  // Removals are not reported on cancel; the handlers are already cleared.
  forgetAll(false);
  discovery_->unlock();
}

void AvahiBrowser::clientRunning(AvahiClient* client) {
  // When the daemon is back, the browse is recreated only if start asked for it and none exists.
  if (wanted_ && !browser_) createBrowser(client);
}

void AvahiBrowser::clientLost() {
  // What was seen is gone for now; it is reported again when the daemon is back.
  forgetAll(true);
}

void AvahiBrowser::apply() {
  // If the client is not running yet, nothing is made here; clientRunning creates the browser
  // later.
  discovery_->disarm(wakeTimer_);
  if (!wanted_ || browser_) return;
  if (AvahiClient* client = discovery_->runningClient()) createBrowser(client);
}

void AvahiBrowser::createBrowser(AvahiClient* client) {
  browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                       nullptr, static_cast<AvahiLookupFlags>(0), &onBrowse, this);
  // A failed creation clears wanted_, so the daemon's return does not retry it, and the error goes
  // to onFailure.
  if (!browser_) {
    wanted_ = false;
    deliverFailure(avahi_strerror(avahi_client_errno(client)));
  }
}

// Frees every resolver and the browser; with reportRemovals, each service already reported becomes
// one removed change, all delivered in one batch.
void AvahiBrowser::forgetAll(bool reportRemovals) {
  std::vector<ServiceBrowseChange> removals;
  for (auto& [key, service] : services_) {
    if (service.resolver) avahi_service_resolver_free(service.resolver);
    if (reportRemovals && service.reported) {
      removals.push_back({ServiceBrowseChange::Kind::removed, service.reported, std::nullopt, false});
    }
  }
  services_.clear();
  if (browser_) {
    avahi_service_browser_free(browser_);
    browser_ = nullptr;
  }
  if (!removals.empty()) deliverChanges(std::move(removals));
}

void AvahiBrowser::browseEvent(int interface, int protocol, int event, const char* name,
                               const char* type, const char* domain) {
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // The first NEW creates the entry; a later NEW for the same instance on another interface or
      // protocol only adds to seenOn.
      auto& service = services_[Key{name, type, domain}];
      service.seenOn.insert({interface, protocol});
      if (!service.resolver) {
        // One resolver for the service wherever it is seen; it stays, so changes come in.
        service.resolver = avahi_service_resolver_new(
            avahi_service_browser_get_client(browser_), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
            name, type, domain, AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), &onResolve,
            this);
      }
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto found = services_.find(Key{name, type, domain});
      if (found == services_.end()) break;
      found->second.seenOn.erase({interface, protocol});
      // Still seen elsewhere: after NEW on (2, IPv4) and (2, IPv6), the first REMOVE leaves one
      // pair and reports nothing.
      if (!found->second.seenOn.empty()) break;
      if (found->second.resolver) avahi_service_resolver_free(found->second.resolver);
      auto reported = std::move(found->second.reported);
      services_.erase(found);
      // A service that was never resolved was never reported, so its disappearance stays silent.
      if (reported) {
        deliverChanges({{ServiceBrowseChange::Kind::removed, std::move(reported), std::nullopt,
                         false}});
      }
      break;
    }
    case AVAHI_BROWSER_FAILURE: {
      // The error is read before forgetAll frees the browser it comes from.
      const std::string error =
          avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser_)));
      wanted_ = false;
      forgetAll(false);
      deliverFailure(error);
      break;
    }
    default:  // all for now, cache exhausted
      break;
  }
}

void AvahiBrowser::resolved(AvahiServiceResolver* resolver, int event, const char* name,
                            const char* type, const char* domain, const std::string& host,
                            std::uint16_t port, TXTRecord txt) {
  auto found = services_.find(Key{name, type, domain});
  // Ignores results for services already removed or from a resolver that is no longer the current
  // one.
  if (found == services_.end() || found->second.resolver != resolver) return;
  Service& service = found->second;
  if (event != AVAHI_RESOLVER_FOUND) {
    // Could not be resolved in time: tried again when the service is announced anew.
    avahi_service_resolver_free(resolver);
    service.resolver = nullptr;
    return;
  }
  ServiceBrowseResult result{ServiceEndpoint{name, type, domain}, std::move(txt), host, port};
  if (!service.reported) {
    service.reported = result;
    deliverChanges({{ServiceBrowseChange::Kind::added, std::nullopt, std::move(result), false}});
    return;
  }
  // Identical results are dropped; moved is true only when host or port differ, so a change in the
  // TXT record alone reports moved as false.
  if (*service.reported == result) return;
  const bool moved = service.reported->host != result.host || service.reported->port != result.port;
  auto old = std::exchange(service.reported, result);
  deliverChanges({{ServiceBrowseChange::Kind::changed, std::move(old), std::move(result), moved}});
}

void AvahiBrowser::deliverChanges(std::vector<ServiceBrowseChange> changes) {
  // Nothing is delivered before start has given a queue.
  if (!queue_) return;
  // The task holds the shared Delivery rather than this, and copies the handler out under the lock
  // so the handler runs with the lock released.
  queue_->post([delivery = delivery_, changes = std::move(changes)]() mutable {
    std::function<void(std::vector<ServiceBrowseChange>)> onChanges;
    {
      std::lock_guard guard(delivery->lock);
      if (delivery->cancelled) return;
      onChanges = delivery->handlers.onChanges;
    }
    if (onChanges) onChanges(std::move(changes));
  });
}

void AvahiBrowser::deliverFailure(std::string error) {
  if (!queue_) return;
  queue_->post([delivery = delivery_, error = std::move(error)] {
    std::function<void(std::string)> onFailure;
    {
      std::lock_guard guard(delivery->lock);
      if (delivery->cancelled) return;
      onFailure = delivery->handlers.onFailure;
    }
    if (onFailure) onFailure(error);
  });
}

}  // namespace orvessa
