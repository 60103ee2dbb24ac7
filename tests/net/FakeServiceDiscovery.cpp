/*
 * Test doubles for service discovery. RecordingPublisher appends each publish, and each withdrawal
 * as an empty entry, under its mutex; current() returns the last entry. ScriptedBrowser keeps the
 * queue and handlers given to start() and posts what the test scripts onto that queue, so start()
 * must come before deliver() or fail(). FakeServiceDiscovery keeps every publisher and browser it
 * creates, so tests can reach them afterwards.
 */
#include "FakeServiceDiscovery.h"

#include "runtime/SerialQueue.h"

namespace orvessa::test {

void RecordingPublisher::publish(const PublishedService& service) {
  std::lock_guard guard(lock_);
  history_.emplace_back(service);
}

void RecordingPublisher::withdraw() {
  std::lock_guard guard(lock_);
  history_.emplace_back(std::nullopt);
}

std::vector<std::optional<PublishedService>> RecordingPublisher::history() const {
  std::lock_guard guard(lock_);
  return history_;
}

std::optional<PublishedService> RecordingPublisher::current() const {
  std::lock_guard guard(lock_);
  // After a withdrawal, back() is an empty entry, so withdrawn and never-published both read as
  // nullopt.
  return history_.empty() ? std::nullopt : history_.back();
}

void ScriptedBrowser::start(std::string_view browsedType, std::shared_ptr<SerialQueue> queue,
                            Handlers handlers) {
  type = browsedType;
  queue_ = std::move(queue);
  handlers_ = std::move(handlers);
}

void ScriptedBrowser::cancel() { cancelled = true; }

void ScriptedBrowser::deliver(std::vector<ServiceBrowseChange> changes) {
  // The handler is copied into the posted task, so a later start() does not change changes that
  // are already queued.
  queue_->post([onChanges = handlers_.onChanges, changes = std::move(changes)] {
    onChanges(changes);
  });
}

void ScriptedBrowser::fail(std::string error) {
  queue_->post([onFailure = handlers_.onFailure, error = std::move(error)] { onFailure(error); });
}

std::shared_ptr<ServicePublisher> FakeServiceDiscovery::makePublisher() {
  publishers.push_back(std::make_shared<RecordingPublisher>());
  return publishers.back();
}

std::shared_ptr<ServiceBrowser> FakeServiceDiscovery::makeBrowser() {
  browsers.push_back(std::make_shared<ScriptedBrowser>());
  return browsers.back();
}

}  // namespace orvessa::test
