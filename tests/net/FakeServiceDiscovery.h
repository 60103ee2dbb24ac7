#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/ServiceDiscovery.h"

namespace orvessa::test {

// Records every announcement: a published service, or none for a withdrawal.
class RecordingPublisher final : public ServicePublisher {
 public:
  void publish(const PublishedService& service) override;
  void withdraw() override;

  std::vector<std::optional<PublishedService>> history() const;
  // The last announcement; none when nothing is announced.
  std::optional<PublishedService> current() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::optional<PublishedService>> history_;
};

// A browser the test drives: what it delivers reaches the owner's handlers on the owner's
// queue, as a platform browser's events do.
class ScriptedBrowser final : public ServiceBrowser {
 public:
  void start(std::string_view type, std::shared_ptr<SerialQueue> queue,
             Handlers handlers) override;
  void cancel() override;

  void deliver(std::vector<ServiceBrowseChange> changes);
  void fail(std::string error);

  std::string type;
  bool cancelled = false;

 private:
  std::shared_ptr<SerialQueue> queue_;
  Handlers handlers_;
};

class FakeServiceDiscovery final : public ServiceDiscovery {
 public:
  std::shared_ptr<ServicePublisher> makePublisher() override;
  std::shared_ptr<ServiceBrowser> makeBrowser() override;

  std::vector<std::shared_ptr<RecordingPublisher>> publishers;
  std::vector<std::shared_ptr<ScriptedBrowser>> browsers;
};

}  // namespace orvessa::test
