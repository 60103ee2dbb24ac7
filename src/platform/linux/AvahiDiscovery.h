#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/ServiceDiscovery.h"

struct AvahiClient;
struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace orvessa {

// DNS-SD through avahi-daemon on the system bus. One Avahi client on a poll thread of its own
// serves every publisher and browser made here. When the daemon or the bus cannot be reached,
// listeners serve unannounced and one diagnostic line says so; when the daemon comes back (or
// restarts), every service is announced again and every browse resumes. A client whose daemon
// went away is freed and made afresh outside Avahi's callback, as Avahi requires.
//
// Threads: Avahi objects are touched only on the poll thread, or elsewhere with the poll's
// lock held; handlers of browsers run on the queue their owner gave.
class AvahiDiscovery final : public ServiceDiscovery,
                                    public std::enable_shared_from_this<AvahiDiscovery> {
 public:
  // A publisher or browser that follows the client's life. Called on the poll thread with the
  // poll's lock held.
  class Member {
   public:
    virtual ~Member() = default;
    // The client is connected and the daemon is running: (re)create what is wanted.
    virtual void clientRunning(AvahiClient* client) = 0;
    // The daemon renames its host or is registering: announced services must be withdrawn
    // until it runs again.
    virtual void clientBusy() {}
    // The client is going away: free every Avahi object made with it.
    virtual void clientLost() = 0;
  };

  // `busRetryInterval`: how often to try again while the system bus itself cannot be reached
  // (while only the daemon is missing, Avahi's client waits for it by itself).
  static std::shared_ptr<AvahiDiscovery> make(
      std::chrono::milliseconds busRetryInterval = std::chrono::seconds(5));
  ~AvahiDiscovery() override;
  AvahiDiscovery(const AvahiDiscovery&) = delete;
  AvahiDiscovery& operator=(const AvahiDiscovery&) = delete;

  std::shared_ptr<ServicePublisher> makePublisher() override;
  std::shared_ptr<ServiceBrowser> makeBrowser() override;

  // For members. Hold the poll's lock (not needed on the poll thread).
  void lock();
  void unlock();
  // Under the lock: membership, and the client while the daemon runs (null otherwise).
  void join(Member* member);
  void leave(Member* member);
  AvahiClient* runningClient() const;
  // Under the lock: a timer on the poll thread, disarmed; `arm` fires it at once.
  AvahiTimeout* makeTimer(void (*callback)(AvahiTimeout*, void*), void* userdata);
  void arm(AvahiTimeout* timer);
  void disarm(AvahiTimeout* timer);
  void freeTimer(AvahiTimeout* timer);

 private:
  struct PrivateTag {};

 public:
  AvahiDiscovery(PrivateTag, std::chrono::milliseconds busRetryInterval);

  // Called by Avahi on the poll thread (the state is an AvahiClientState).
  void clientStateChanged(AvahiClient* client, int state);
  void reconnectFired();

 private:
  void connect();
  void dropClient();
  void reportUnavailable(const std::string& reason);

  const std::chrono::milliseconds busRetryInterval_;
  AvahiThreadedPoll* poll_ = nullptr;
  bool pollRunning_ = false;
  // Poll thread or under the lock.
  AvahiClient* client_ = nullptr;
  bool isRunning_ = false;
  bool reportedUnavailable_ = false;
  AvahiTimeout* reconnectTimer_ = nullptr;
  std::vector<Member*> members_;
};

}  // namespace orvessa
