#pragma once

#include <QApplication>
#include <chrono>
#include <functional>
#include <string>

namespace orvessa::test {

// The test program's QApplication on Qt's xcb platform, connected to a private X server that
// starts with it; both are made on first use and kept for the life of the program (never
// destroyed: at exit Qt's own statics may be gone before an application's destructor runs).
// Null when no X server could be had; `whyNoX11()` then says why.
QApplication* x11Application();
std::string whyNoX11();

// Runs Qt's events (and so the main queue's tasks and timers) until `done` answers true or
// `limit` has passed; what `done` answered last.
bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
void processEventsFor(std::chrono::milliseconds duration);

}  // namespace orvessa::test
