#pragma once

class QApplication;
class QWidget;

namespace orvessa {

class QuitGuard;

// What every windowed form of the student program does about the desktop session it starts in,
// the one-process program and the session agent alike.
namespace QtSession {

// Before the application object exists: a UTF-8 character type whatever the caller's locale,
// and Qt's Wayland platform in a Wayland session.
void prepareEnvironment();
// After: the program's names, the Traditional Chinese font and the look.
void dress(QApplication& application);
// The session is Wayland's, where no program may grab keyboard and pointer through X.
bool isWayland();
// The session manager asks a program to save its state before the session ends: the quit that
// follows is the session's, which the quit guard lets through.
void followSessionEnd(QApplication& application, QuitGuard& quitGuard);
// Brings the main window above every other and gives it the focus; nothing without one.
void raise(QWidget* window);

}  // namespace QtSession
}  // namespace orvessa
