/*
 * Records each alert in shown_ and answers without showing anything.
 */
#include "platform/headless/HeadlessAlertPresenter.h"

namespace orvessa {

AlertResponse HeadlessAlertPresenter::runModal(const Alert& alert) {
  shown_.push_back(alert);
  // The last button is chosen: for three buttons the index is 2, and with none it is 0.
  return AlertResponse{.buttonIndex = alert.buttons.empty() ? 0 : alert.buttons.size() - 1,
                       .fieldText = {}};
}

}  // namespace orvessa
