#pragma once

#include "guard/Alert.h"
#include "guard/AlertResponse.h"

namespace orvessa {

// Shows modal alerts. Main thread; `runModal` returns when the user has pressed a button.
// Implementations with nobody to ask answer as a user who cancels: the last button, no text.
class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  virtual AlertResponse runModal(const Alert& alert) = 0;
};

}  // namespace orvessa
