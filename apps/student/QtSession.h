#pragma once

class QApplication;

namespace orvessa {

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

}  // namespace QtSession
}  // namespace orvessa
