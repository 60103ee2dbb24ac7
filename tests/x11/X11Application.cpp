/*
 * Builds one Session on first use: a private Xvfb, a check that it accepts connections, Qt's
 * environment pointed at it, then the QApplication. Both accessors share that session, so the
 * server starts once whichever is called first.
 */
#include "x11/X11Application.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "x11/PrivateXServer.h"

namespace orvessa::test {
namespace {

struct Session {
  QApplication* application = nullptr;
  std::string whyNot;
};

bool canConnect(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool connected = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return connected;
}

Session startSession() {
  const std::optional<PrivateXServer> server = PrivateXServer::start();
  if (!server) return {nullptr, PrivateXServer::whyNot()};
  // Qt ends the program when it cannot reach its display: make sure first.
  if (!canConnect(server->display())) return {nullptr, "Xvfb started but takes no connection"};
  ::setenv("DISPLAY", server->display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Static because Qt keeps using argc and argv for the application's whole lifetime.
  static int argc = 1;
  static char name[] = "orvessa-x11-test";
  static char* argv[] = {name, nullptr};
  return {new QApplication(argc, argv), {}};
}

const Session& session() {
  // Made once on first call and never destroyed.
  static const Session made = startSession();
  return made;
}

}  // namespace

QApplication* x11Application() { return session().application; }

std::string whyNoX11() { return session().whyNot; }

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // At the deadline `done` is asked once more, so a condition met during the last round still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Each round processes events for up to 10 ms, then sleeps 5 ms.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
  // Never done, so events run for the whole duration.
  processEventsUntil([] { return false; }, duration);
}

}  // namespace orvessa::test
