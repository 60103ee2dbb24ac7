/*
 * Keeps one DNS-SD service announced through an Avahi entry group, driven from the discovery's
 * poll thread. `publish` and `withdraw` only store the wanted service under the discovery lock and
 * arm a wake timer. When the timer fires, `apply` compares `wanted_` with `registered_` and then
 * does one of three things: it empties the group, updates the TXT record in place, or has
 * `registerService` rebuild the group. Name collisions are settled by `takeAlternativeName`,
 * either inside the add loop for this host or from `groupStateChanged` for the network. The client
 * lifecycle hooks clear `registered_` so that the next `apply` registers again.
 */
#include "platform/linux/AvahiPublisher.h"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include "control/DiagLog.h"
#include "platform/linux/AvahiConversions.h"

namespace orvessa {
namespace {

// A name taken again and again (by many other hosts) is given up after this many tries.
constexpr int maxCollisionRenames = 32;

// Avahi's C callback for group state; its userdata is the publisher that `registerService` passed
// when it created the group.
void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  static_cast<AvahiPublisher*>(userdata)->groupStateChanged(group, state);
}

// Runs when the wake timer fires, so `apply` always does its work on the poll thread.
void onWake(AvahiTimeout*, void* userdata) {
  static_cast<AvahiPublisher*>(userdata)->apply();
}

// With no client there is no errno to read, so the text for a disconnected client stands in.
std::string clientError(AvahiClient* client) {
  return avahi_strerror(client ? avahi_client_errno(client) : AVAHI_ERR_DISCONNECTED);
}

}  // namespace

// The timer is created and the member joins while the discovery lock is held, so the poll thread
// never sees a member whose `wakeTimer_` is still null.
std::shared_ptr<AvahiPublisher> AvahiPublisher::make(
    std::shared_ptr<AvahiDiscovery> discovery) {
  auto publisher = std::make_shared<AvahiPublisher>(PrivateTag{}, discovery);
  discovery->lock();
  publisher->wakeTimer_ = discovery->makeTimer(&onWake, publisher.get());
  discovery->join(publisher.get());
  discovery->unlock();
  return publisher;
}

AvahiPublisher::AvahiPublisher(PrivateTag,
                                             std::shared_ptr<AvahiDiscovery> discovery)
    : discovery_(std::move(discovery)) {}

// Leaves the discovery before the group is freed, all under the lock, so no poll-thread callback
// can arrive in the middle of teardown.
AvahiPublisher::~AvahiPublisher() {
  discovery_->lock();
  discovery_->leave(this);
  discovery_->freeTimer(wakeTimer_);
  if (group_) avahi_entry_group_free(group_);
  discovery_->unlock();
}

// Only records the request; several calls before the timer fires collapse into one `apply` of the
// last service.
void AvahiPublisher::publish(const PublishedService& service) {
  discovery_->lock();
  wanted_ = service;
  discovery_->arm(wakeTimer_);
  discovery_->unlock();
}

void AvahiPublisher::withdraw() {
  discovery_->lock();
  wanted_.reset();
  discovery_->arm(wakeTimer_);
  discovery_->unlock();
}

// A new client's group holds nothing, so `registered_` is cleared to keep `apply` from taking
// `wanted_` as already published.
void AvahiPublisher::clientRunning(AvahiClient*) {
  registered_.reset();
  apply();
}

// The group's entries are dropped while the daemon is busy; with `registered_` empty,
// `clientRunning` re-adds them later.
void AvahiPublisher::clientBusy() {
  if (group_) avahi_entry_group_reset(group_);
  registered_.reset();
}

void AvahiPublisher::clientLost() {
  // Freed before the client is, so no callback of it can reach a publisher already gone.
  if (group_) avahi_entry_group_free(group_);
  group_ = nullptr;
  registered_.reset();
}

// Disarms the timer first, so a wake armed by `publish` does not run a second time. With no
// running client, `wanted_` waits for `clientRunning`.
void AvahiPublisher::apply() {
  discovery_->disarm(wakeTimer_);
  AvahiClient* client = discovery_->runningClient();
  if (!client) return;  // announced when the daemon runs
  if (!wanted_) {
    // The group is only reset when something was registered; the group itself is kept for reuse.
    if (group_ && registered_) avahi_entry_group_reset(group_);
    registered_.reset();
    return;
  }
  // The optionals compare their values, so a service equal in every field needs no Avali work.
  if (registered_ == wanted_) return;

  // Example: the same name, type, domain and port with a new TXT list takes the in-place update,
  // while a new port goes through `registerService`.
  const bool onlyTXTChanged = registered_ && group_ && registered_->name == wanted_->name &&
                              registered_->type == wanted_->type &&
                              registered_->domain == wanted_->domain &&
                              registered_->port == wanted_->port;
  if (onlyTXTChanged) {
    AvahiStringList* txt = AvahiConversions::stringList(wanted_->txt);
    const std::string type = AvahiConversions::withoutFinalDot(wanted_->type);
    const std::string domain = AvahiConversions::withoutFinalDot(wanted_->domain);
    // `nameInUse_` is used rather than `wanted_->name`, so a service renamed after a collision
    // keeps its alternative name.
    const int result = avahi_entry_group_update_service_txt_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        nameInUse_.c_str(), type.c_str(), domain.c_str(), txt);
    avahi_string_list_free(txt);
    if (result == AVAHI_OK) {
      registered_ = wanted_;
      return;
    }
    // The group cannot take the update (still being set up, say): register it afresh.
  }
  registerService(client);
}

// `nameInUse_` is recomputed only when the wanted name changes, so an alternative picked after a
// collision survives a re-registration under the same name.
void AvahiPublisher::registerService(AvahiClient* client) {
  const PublishedService& service = *wanted_;
  if (nameInUseFor_ != service.name) {
    nameInUseFor_ = service.name;
    nameInUse_ = AvahiConversions::instanceName(service.name);
  }
  if (group_) {
    avahi_entry_group_reset(group_);
  } else {
    group_ = avahi_entry_group_new(client, &onGroupState, this);
    if (!group_) {
      DiagLog::log("DNS-SD 服務公布失敗（" + nameInUse_ + "）: " + clientError(client));
      return;
    }
  }
  // Cleared before adding, so every failure path below leaves `registered_` empty.
  registered_.reset();

  const std::string type = AvahiConversions::withoutFinalDot(service.type);
  const std::string domain = AvahiConversions::withoutFinalDot(service.domain);
  AvahiStringList* txt = AvahiConversions::stringList(service.txt);
  int result = AVAHI_OK;
  // At most `maxCollisionRenames + 1` adds. If the last one still collides, `result` keeps the
  // collision error and is logged as a failure below.
  for (int attempt = 0; attempt <= maxCollisionRenames; ++attempt) {
    result = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        nameInUse_.c_str(), type.c_str(), domain.c_str(), nullptr, service.port, txt);
    if (result != AVAHI_ERR_COLLISION) break;
    // Taken by another service on this host.
    takeAlternativeName();
  }
  avahi_string_list_free(txt);
  // The group is committed only when every add succeeded.
  if (result == AVAHI_OK) result = avahi_entry_group_commit(group_);
  if (result != AVAHI_OK) {
    DiagLog::log("DNS-SD 服務公布失敗（" + nameInUse_ + "）: " + avahi_strerror(result));
    // Emptying the group keeps it in step with the empty `registered_`.
    avahi_entry_group_reset(group_);
    return;
  }
  // Recorded at commit, before Avahi reports ESTABLISHED, so an unchanged `publish` that arrives
  // meanwhile does nothing.
  registered_ = service;
}

// If Avahi returns no alternative, " #2" is appended to the current name instead.
void AvahiPublisher::takeAlternativeName() {
  char* alternative = avahi_alternative_service_name(nameInUse_.c_str());
  const std::string previous = nameInUse_;
  nameInUse_ = alternative ? alternative : previous + " #2";
  avahi_free(alternative);
  DiagLog::log("DNS-SD 服務名稱「" + previous + "」已被使用，改用「" + nameInUse_ + "」");
}

void AvahiPublisher::groupStateChanged(AvahiEntryGroup* group, int state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      // Logs only when `registered_` is set, meaning a commit succeeded and no reset has happened
      // since.
      if (registered_) {
        DiagLog::log("DNS-SD 已公布 " + nameInUse_ + "（" +
                     AvahiConversions::withoutFinalDot(registered_->type) + "，port=" +
                     std::to_string(registered_->port) + "）");
      }
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another host on the network announces the same name.
      takeAlternativeName();
      // Cleared even when no re-registration follows, so a later `apply` with a running client
      // publishes under the new name.
      registered_.reset();
      if (wanted_) {
        if (AvahiClient* client = discovery_->runningClient()) registerService(client);
      }
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      DiagLog::log("DNS-SD 服務公布失敗（" + nameInUse_ + "）: " +
                   clientError(avahi_entry_group_get_client(group)));
      // Cleared so that the next `apply` registers again instead of treating the service as
      // published.
      registered_.reset();
      break;
    default:
      break;
  }
}

}  // namespace orvessa
