#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/PublishedService.h"
#include "net/ServicePublisher.h"
#include "platform/linux/AvahiDiscovery.h"

struct AvahiEntryGroup;

namespace orvessa {

// One announced service as an Avahi entry group. `publish` and `withdraw` only record what is
// wanted and wake the poll thread, which does the Avahi work (and its logging) there: on a name
// collision it takes Avahi's alternative name ("Name #2") and logs it; when only the TXT record
// changed it updates the record in place.
class AvahiPublisher final : public ServicePublisher, public AvahiDiscovery::Member {
 public:
  static std::shared_ptr<AvahiPublisher> make(
      std::shared_ptr<AvahiDiscovery> discovery);
  ~AvahiPublisher() override;

  void publish(const PublishedService& service) override;
  void withdraw() override;

  // Poll thread.
  void clientRunning(AvahiClient* client) override;
  void clientBusy() override;
  void clientLost() override;
  void groupStateChanged(AvahiEntryGroup* group, int state);
  void apply();

 private:
  struct PrivateTag {};

 public:
  AvahiPublisher(PrivateTag, std::shared_ptr<AvahiDiscovery> discovery);

 private:
  void registerService(AvahiClient* client);
  void takeAlternativeName();

  const std::shared_ptr<AvahiDiscovery> discovery_;
  // Under the poll's lock.
  AvahiTimeout* wakeTimer_ = nullptr;
  std::optional<PublishedService> wanted_;
  // What the entry group holds now (none when it holds nothing), and under which name: the
  // wanted name, or Avahi's alternative after a collision.
  std::optional<PublishedService> registered_;
  std::string nameInUse_;
  std::string nameInUseFor_;
  AvahiEntryGroup* group_ = nullptr;
};

}  // namespace orvessa
