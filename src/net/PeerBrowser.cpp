
/*
 * Turns DNS-SD browse results for the peer service type into peer callbacks. `start` makes a
 * browser from the discovery service, replaces and cancels any earlier one, and has its handlers
 * run on `queue_`. Each batch of changes goes through `handleChanges`, which maps added, removed
 * and changed results onto the found, discovered and lost callbacks. A generation counter,
 * advanced by every start and stop, and the current browser pointer, both guarded by `stateLock_`,
 * let late handlers of a replaced or stopped browser be ignored. Callbacks are copied out under
 * the lock and called outside it.
 */
#include "net/PeerBrowser.h"

#include <algorithm>
#include <cctype>

#include "control/DiagLog.h"
#include "net/PeerTransport.h"
#include "net/ServiceBrowser.h"
#include "net/ServiceDiscovery.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

std::shared_ptr<PeerBrowser> PeerBrowser::make(std::shared_ptr<SerialQueue> queue,
                                               std::shared_ptr<ServiceDiscovery> discovery) {
  return std::make_shared<PeerBrowser>(PrivateTag{}, std::move(discovery), std::move(queue));
}

PeerBrowser::PeerBrowser(PrivateTag, std::shared_ptr<ServiceDiscovery> discovery,
                         std::shared_ptr<SerialQueue> queue)
    : queue_(std::move(queue)), discovery_(std::move(discovery)) {}

// The browser is taken out under the lock and cancelled only after the lock is released, so
// `cancel` never runs while `stateLock_` is held.
PeerBrowser::~PeerBrowser() {
  std::shared_ptr<ServiceBrowser> browser;
  {
    std::lock_guard guard(stateLock_);
    browser = std::move(browser_);
  }
  if (browser) browser->cancel();
}

void PeerBrowser::setOnPeerFound(OnPeerFound callback) {
  std::lock_guard guard(stateLock_);
  onPeerFound_ = std::move(callback);
}

void PeerBrowser::setOnPeerDiscovered(OnPeerDiscovered callback) {
  std::lock_guard guard(stateLock_);
  onPeerDiscovered_ = std::move(callback);
}

void PeerBrowser::setOnPeerLost(OnPeerLost callback) {
  std::lock_guard guard(stateLock_);
  onPeerLost_ = std::move(callback);
}

void PeerBrowser::start() {
  // The browser is made before the lock is taken. A null browser still replaces the old one and
  // advances the generation, so the old browser's handlers stop counting even when discovery is
  // unavailable.
  auto browser = discovery_ ? discovery_->makeBrowser() : nullptr;
  std::shared_ptr<ServiceBrowser> old;
  std::uint64_t generation;
  {
    std::lock_guard guard(stateLock_);
    old = std::move(browser_);
    browser_ = browser;
    generation = ++generation_;
  }
  if (old) old->cancel();
  if (!browser) {
    DiagLog::log("Browser 發現失敗: 沒有 DNS-SD 服務");
    return;
  }

  std::weak_ptr<PeerBrowser> weakSelf = weak_from_this();
  std::weak_ptr<ServiceBrowser> weakBrowser = browser;
  ServiceBrowser::Handlers handlers;
  // The handlers hold weak pointers, so a running browser does not keep this object alive; once it
  // is gone, their results are dropped.
  handlers.onChanges = [weakSelf, weakBrowser, generation](std::vector<ServiceBrowseChange> changes) {
    auto self = weakSelf.lock();
    if (self && self->isCurrent(weakBrowser.lock(), generation)) self->handleChanges(changes);
  };
  handlers.onFailure = [weakSelf, weakBrowser, generation](std::string error) {
    auto self = weakSelf.lock();
    if (self && self->isCurrent(weakBrowser.lock(), generation)) {
      DiagLog::log("Browser 發現失敗: " + error);
    }
  };
  browser->start(PeerTransport::serviceType, queue_, std::move(handlers));
}

void PeerBrowser::stop() {
  std::shared_ptr<ServiceBrowser> browser;
  {
    std::lock_guard guard(stateLock_);
    browser = std::move(browser_);
    browser_.reset();
    ++generation_;
  }
  if (browser) browser->cancel();
}

bool PeerBrowser::isCurrent(const std::shared_ptr<ServiceBrowser>& browser,
                            std::uint64_t generation) const {
  std::lock_guard guard(stateLock_);
  // A browser that was already destroyed locks to null and never counts. After `stop`, `browser_`
  // is null, so the comparison fails for every earlier handler.
  return browser && browser_ == browser && generation_ == generation;
}

PeerBrowser::TXTData PeerBrowser::extractTXTRecord(const ServiceBrowseResult& result) {
  TXTData data;
  // With no TXT record the defaults stand: an empty record, role student and no node ID.
  if (!result.txt) return data;
  data.txt = *result.txt;
  if (auto role = data.txt.find("role"); role != data.txt.end()) {
    // The role is lowercased before parsing, so differences in letter case do not change the
    // result. A value that does not parse falls back to student.
    std::string lowered = role->second;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    data.role = peerNodeRoleFromText(lowered).value_or(PeerNodeRole::student);
  }
  // An empty "id" is treated the same as a missing one.
  if (auto id = data.txt.find("id"); id != data.txt.end() && !id->second.empty()) {
    data.nodeID = id->second;
  }
  return data;
}

PeerBrowser::DiscoveredPeer PeerBrowser::peerFrom(const ServiceBrowseResult& result) {
  auto data = extractTXTRecord(result);
  return DiscoveredPeer{result.endpoint, result.endpoint.name, data.role,
                        std::move(data.nodeID), std::move(data.txt), result.host, result.port};
}

// The callbacks are read here, not passed in, because the "changed" branch calls this too.
void PeerBrowser::handleAdded(const ServiceBrowseResult& result) {
  OnPeerFound onFound;
  OnPeerDiscovered onDiscovered;
  {
    std::lock_guard guard(stateLock_);
    onFound = onPeerFound_;
    onDiscovered = onPeerDiscovered_;
  }
  if (onFound) onFound(result.endpoint, result.endpoint.name);
  if (onDiscovered) onDiscovered(peerFrom(result));
}

void PeerBrowser::handleChanges(const std::vector<ServiceBrowseChange>& changes) {
  using Kind = ServiceBrowseChange::Kind;
  for (const auto& change : changes) {
    // The callbacks are re-read for each change, so a setter called during a batch applies to the
    // changes that follow.
    OnPeerDiscovered onDiscovered;
    OnPeerLost onLost;
    {
      std::lock_guard guard(stateLock_);
      onDiscovered = onPeerDiscovered_;
      onLost = onPeerLost_;
    }
    switch (change.kind) {
      case Kind::added:
        if (change.newResult) handleAdded(*change.newResult);
        break;
      case Kind::removed:
        if (change.oldResult && onLost) onLost(change.oldResult->endpoint);
        break;
      case Kind::changed: {
        if (!change.oldResult || !change.newResult) break;
        const auto& oldResult = *change.oldResult;
        const auto& newResult = *change.newResult;
        // If the endpoint stays the same, only a metadata change or a differing parsed TXT record
        // is reported, as a rediscovery. If the endpoint moved, this is reported as the old peer
        // lost, then the new one added.
        if (oldResult.endpoint == newResult.endpoint) {
          if (change.metadataChanged ||
              extractTXTRecord(oldResult) != extractTXTRecord(newResult)) {
            if (onDiscovered) onDiscovered(peerFrom(newResult));
          }
        } else {
          if (onLost) onLost(oldResult.endpoint);
          handleAdded(newResult);
        }
        break;
      }
      case Kind::identical:
        break;
    }
  }
}

}  // namespace orvessa
