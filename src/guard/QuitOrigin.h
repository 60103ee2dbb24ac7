#pragma once

namespace orvessa {

// Who asked the application to quit. The system's own reasons pass the quit guard without a
// prompt; the user's paths must show the administrator password.
enum class QuitOrigin {
  // logind announced a power-off or reboot (PrepareForShutdown with true).
  systemShutdown,
  // The graphical session is ending (log-out).
  sessionEnd,
  // The service manager stops the program (SIGTERM).
  serviceStop,
  windowClose,
  menuQuit,
  keyboardShortcut,
};

inline bool isSystemOrigin(QuitOrigin origin) {
  return origin == QuitOrigin::systemShutdown || origin == QuitOrigin::sessionEnd ||
         origin == QuitOrigin::serviceStop;
}

}  // namespace orvessa
