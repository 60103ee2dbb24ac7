/*
 * Answers a quit request at once by running the quit guard's decision, with this process's
 * password check as the verifier, and calls the callback only when the quit is approved.
 */
#include "guard/LocalQuitApproval.h"

#include <string>

#include "guard/AdminPasswordCheck.h"
#include "guard/QuitGuard.h"

namespace orvessa {

LocalQuitApproval::LocalQuitApproval(QuitGuard& quitGuard, AdminPasswordCheck& password)
    : quitGuard_(quitGuard), password_(password) {}

void LocalQuitApproval::requestQuit(std::function<void()> granted) {
  const bool allowed = quitGuard_.shouldAllowQuit(
      QuitGuard::appName, password_.isPasswordStored(),
      [this](std::string_view typed) {
        return password_.check(std::string(typed)) == AdminPasswordCheck::Result::right;
      },
      QuitGuard::notConfiguredHint);
  // A null callback is skipped, and a refused quit calls nothing.
  if (allowed && granted) granted();
}

}  // namespace orvessa
