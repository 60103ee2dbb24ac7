#pragma once

#include "guard/QuitOrigin.h"

namespace orvessa {

// What the quit guard does with one quit request.
enum class QuitDecision {
  // Quit now, without any dialog.
  allow,
  // Ask for the administrator password; quit only when it is right.
  askForPassword,
  // No administrator password exists: say so and cancel. The user cannot quit at all.
  refuseWithoutPassword,
};

// The whole decision as a table: a quit the system asked for, or one the application has
// already authorised, goes ahead; a user's quit needs the password, and without one it is refused.
inline QuitDecision decideQuit(bool systemPowerOff, bool isAuthorizedToQuit, bool hasConfigured) {
  if (systemPowerOff || isAuthorizedToQuit) return QuitDecision::allow;
  return hasConfigured ? QuitDecision::askForPassword : QuitDecision::refuseWithoutPassword;
}

inline QuitDecision decideQuit(QuitOrigin origin, bool isAuthorizedToQuit, bool hasConfigured) {
  return decideQuit(isSystemOrigin(origin), isAuthorizedToQuit, hasConfigured);
}

}  // namespace orvessa
