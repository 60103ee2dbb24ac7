/*
 * Simulates input interception: installing succeeds unless permission was withdrawn, and each
 * delivered event gets its fate from dispositionFor, with an unlock request posted to the main
 * queue and every re-enable counted.
 */
#include "platform/headless/HeadlessInputInterceptor.h"

namespace orvessa {

HeadlessInputInterceptor::HeadlessInputInterceptor(std::shared_ptr<SerialQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

bool HeadlessInputInterceptor::install() {
  // Installing twice reports success without counting a second installation.
  if (isActive_) return true;
  if (!permissionGranted_) return false;
  isActive_ = true;
  ++installationsCreated_;
  return true;
}

void HeadlessInputInterceptor::uninstall() { isActive_ = false; }

EventDisposition HeadlessInputInterceptor::deliver(const InputEvent& event) {
  if (!isActive_) return EventDisposition::pass;
  const EventDisposition disposition = dispositionFor(event);
  switch (disposition) {
    case EventDisposition::swallowAndRequestUnlock:
      // Reported after this handler returns, as the contract says.
      if (onEmergencyUnlockRequested) mainQueue_->post(onEmergencyUnlockRequested);
      break;
    case EventDisposition::reenableAndSwallow:
      ++reenableCount_;
      break;
    case EventDisposition::pass:
    case EventDisposition::swallow:
      break;
  }
  return disposition;
}

}  // namespace orvessa
