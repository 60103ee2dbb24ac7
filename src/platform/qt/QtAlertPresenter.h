#pragma once

#include "guard/AlertPresenter.h"

namespace orvessa {

// Modal alerts as Qt message boxes: the style's icon, the message and informative text, the
// buttons in the alert's order (the first is the default), and a password field that has the
// focus when the box opens. Main thread; needs a QApplication.
class QtAlertPresenter final : public AlertPresenter {
 public:
  AlertResponse runModal(const Alert& alert) override;
};

}  // namespace orvessa
