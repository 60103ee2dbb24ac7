#pragma once

#include <deque>
#include <vector>

#include "guard/AlertPresenter.h"

namespace orvessa::test {

// A person at the screen who answers each alert as scripted (the first button with an empty
// field once the script runs out), and every alert shown.
class ScriptedAlerts final : public AlertPresenter {
 public:
  std::deque<AlertResponse> answers;
  std::vector<Alert> shown;

  AlertResponse runModal(const Alert& alert) override {
    shown.push_back(alert);
    if (answers.empty()) return {};
    AlertResponse answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

}  // namespace orvessa::test
