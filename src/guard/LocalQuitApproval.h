#pragma once

#include "guard/QuitApproval.h"

namespace orvessa {

class AdminPasswordCheck;
class QuitGuard;

// The quit of a program that holds the administrator password itself (one process): the quit
// guard's prompt, the password checked through the process's one check, so a quit prompt and a
// settings prompt share the pause after wrong passwords. Answers before it returns. Main thread.
class LocalQuitApproval final : public QuitApproval {
 public:
  LocalQuitApproval(QuitGuard& quitGuard, AdminPasswordCheck& password);

  void requestQuit(std::function<void()> granted) override;

 private:
  QuitGuard& quitGuard_;
  AdminPasswordCheck& password_;
};

}  // namespace orvessa
