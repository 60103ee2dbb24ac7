#pragma once

#include <vector>

#include "guard/AlertPresenter.h"

namespace orvessa {

// Alerts with nobody at the screen: each is recorded and answered as a user who cancels (the
// last button, an empty field), so nothing headless ever quits or opens settings by itself.
class HeadlessAlertPresenter final : public AlertPresenter {
 public:
  AlertResponse runModal(const Alert& alert) override;

  const std::vector<Alert>& shown() const { return shown_; }

 private:
  std::vector<Alert> shown_;
};

}  // namespace orvessa
