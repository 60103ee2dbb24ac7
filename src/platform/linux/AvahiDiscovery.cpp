/*
 * Owns one Avahi threaded poll and client and relays the client's state to its members, the
 * publishers and browsers it makes. The constructor connects before starting the poll thread. From
 * then on clientStateChanged runs on that thread and tells members when the client is running,
 * busy or lost. After a client failure it arms the reconnect timer, whose handler frees the old
 * client and connects anew, and a missing bus is retried after busRetryInterval. reportUnavailable
 * logs one line per outage.
 */
#include "platform/linux/AvahiDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>

#include "control/DiagLog.h"
#include "platform/linux/AvahiBrowser.h"
#include "platform/linux/AvahiPublisher.h"

namespace orvessa {
namespace {

void onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
  static_cast<AvahiDiscovery*>(userdata)->clientStateChanged(client, state);
}

void onReconnectTimer(AvahiTimeout*, void* userdata) {
  static_cast<AvahiDiscovery*>(userdata)->reconnectFired();
}

}  // namespace

std::shared_ptr<AvahiDiscovery> AvahiDiscovery::make(
    std::chrono::milliseconds busRetryInterval) {
  return std::make_shared<AvahiDiscovery>(PrivateTag{}, busRetryInterval);
}

AvahiDiscovery::AvahiDiscovery(PrivateTag, std::chrono::milliseconds busRetryInterval)
    : busRetryInterval_(busRetryInterval) {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    // Without a poll, lock, unlock and makeTimer do nothing, and the destructor returns early.
    reportUnavailable("cannot create the Avahi poll loop");
    return;
  }
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  reconnectTimer_ = api->timeout_new(api, nullptr, &onReconnectTimer, this);
  // The poll thread is not running yet, so no lock is needed for the first connection.
  connect();
  // avahi_threaded_poll_start returns 0 on success; on failure no thread drives the client.
  pollRunning_ = avahi_threaded_poll_start(poll_) == 0;
  if (!pollRunning_) reportUnavailable("cannot start the Avahi poll thread");
}

AvahiDiscovery::~AvahiDiscovery() {
  if (!poll_) return;
  // Members hold this object alive, so none is left; the poll thread never destroys it.
  if (pollRunning_) avahi_threaded_poll_stop(poll_);
  if (client_) avahi_client_free(client_);
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  if (reconnectTimer_) api->timeout_free(reconnectTimer_);
  avahi_threaded_poll_free(poll_);
}

std::shared_ptr<ServicePublisher> AvahiDiscovery::makePublisher() {
  return AvahiPublisher::make(shared_from_this());
}

std::shared_ptr<ServiceBrowser> AvahiDiscovery::makeBrowser() {
  return AvahiBrowser::make(shared_from_this());
}

void AvahiDiscovery::lock() {
  if (poll_) avahi_threaded_poll_lock(poll_);
}

void AvahiDiscovery::unlock() {
  if (poll_) avahi_threaded_poll_unlock(poll_);
}

void AvahiDiscovery::join(Member* member) {
  members_.push_back(member);
  // A member joining while the daemon runs starts at once instead of waiting for the next state
  // change.
  if (isRunning_ && client_) member->clientRunning(client_);
}

void AvahiDiscovery::leave(Member* member) {
  members_.erase(std::remove(members_.begin(), members_.end(), member), members_.end());
}

AvahiClient* AvahiDiscovery::runningClient() const { return isRunning_ ? client_ : nullptr; }

AvahiTimeout* AvahiDiscovery::makeTimer(void (*callback)(AvahiTimeout*, void*),
                                               void* userdata) {
  if (!poll_) return nullptr;
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  return api->timeout_new(api, nullptr, callback, userdata);
}

void AvahiDiscovery::arm(AvahiTimeout* timer) {
  if (!timer) return;
  timeval now;
  // A zero delay makes the timer due now, so it fires on the poll thread's next pass.
  avahi_elapse_time(&now, 0, 0);
  avahi_threaded_poll_get(poll_)->timeout_update(timer, &now);
}

void AvahiDiscovery::disarm(AvahiTimeout* timer) {
  if (timer) avahi_threaded_poll_get(poll_)->timeout_update(timer, nullptr);
}

void AvahiDiscovery::freeTimer(AvahiTimeout* timer) {
  if (timer) avahi_threaded_poll_get(poll_)->timeout_free(timer);
}

void AvahiDiscovery::connect() {
  int error = 0;
  // Without the daemon the client still comes up and waits for it; only a missing bus fails.
  AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                        &onClientState, this, &error);
  // Set only after the call returns; the state callback may already have stored the same pointer.
  client_ = client;
  if (client) return;
  isRunning_ = false;
  reportUnavailable(avahi_strerror(error));
  timeval due;
  // avahi_elapse_time takes milliseconds, so the default 5000 ms sets the retry 5 s from now.
  avahi_elapse_time(&due, static_cast<unsigned>(busRetryInterval_.count()), 0);
  avahi_threaded_poll_get(poll_)->timeout_update(reconnectTimer_, &due);
}

void AvahiDiscovery::dropClient() {
  isRunning_ = false;
  // A copy is iterated so that changes to members_ during the calls cannot break the loop.
  for (Member* member : std::vector<Member*>(members_)) member->clientLost();
  if (client_) {
    avahi_client_free(client_);
    client_ = nullptr;
  }
}

void AvahiDiscovery::reconnectFired() {
  disarm(reconnectTimer_);
  // Outside any callback of the client, so it may be freed here.
  dropClient();
  // Members free their Avahi objects through clientLost before the old client goes; the new
  // client's RUNNING state reaches them again.
  connect();
}

void AvahiDiscovery::clientStateChanged(AvahiClient* client, int state) {
  // The first call comes from inside avahi_client_new, before it has returned the client.
  if (!client_) client_ = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      isRunning_ = true;
      // Recovery is logged only after an outage was reported, and clearing the flag lets the next
      // outage be logged again.
      if (reportedUnavailable_) {
        reportedUnavailable_ = false;
        DiagLog::log("DNS-SD 已恢復：avahi-daemon 已連線，重新公布服務");
      }
      for (Member* member : std::vector<Member*>(members_)) member->clientRunning(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      isRunning_ = false;
      for (Member* member : std::vector<Member*>(members_)) member->clientBusy();
      break;
    case AVAHI_CLIENT_CONNECTING:
      isRunning_ = false;
      for (Member* member : std::vector<Member*>(members_)) member->clientLost();
      // CONNECTING means the daemon is absent and the client waits for it; members free their
      // objects meanwhile.
      reportUnavailable("avahi-daemon 未執行");
      break;
    case AVAHI_CLIENT_FAILURE: {
      isRunning_ = false;
      const int error = avahi_client_errno(client);
      for (Member* member : std::vector<Member*>(members_)) member->clientLost();
      reportUnavailable(avahi_strerror(error));
      // The client cannot be freed inside its own callback: make the new one from the timer.
      arm(reconnectTimer_);
      break;
    }
    default:
      break;
  }
}

void AvahiDiscovery::reportUnavailable(const std::string& reason) {
  // Only the first reason of an outage is logged; later ones are dropped until the client runs
  // again.
  if (reportedUnavailable_) return;
  reportedUnavailable_ = true;
  DiagLog::log("DNS-SD 公布已關閉（" + reason +
               "）：監聽照常服務，avahi-daemon 可用時自動公布");
}

}  // namespace orvessa
