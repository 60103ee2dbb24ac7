// orvessa-student: the student-side agent. On a computer where the student service runs the node,
// a windowed start is that service's session agent (lock windows, window, picture and sound);
// elsewhere, with a display, it is the whole node with its window and tray menu; without one (or
// with --headless) it is the whole node on a headless main loop and prints its on-screen log to
// standard output.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/AppPaths.h"
#include "control/DiagLog.h"
#include "student/AgentSocket.h"
#include "student/AgentStudentApp.h"
#include "student/DisplayAccess.h"
#include "student/GuiStudentApp.h"
#include "student/HeadlessStudentApp.h"
#include "system/Installation.h"
#include "system/UserMenuEntry.h"
#include "student/SingleInstance.h"

namespace {

constexpr const char* usage = R"(Usage: orvessa-student [OPTIONS]

The student side of an Orvessa classroom: shows the teacher's broadcast, plays its sound and
obeys its commands.

Options:
  --student-name NAME        display name; the device ID becomes sim-NAME
  --port N                   port to listen and advertise on (default 4477)
  --relay-port N             port of the relay listener; also the port when --port is absent
  --relay                    start as a relay node
  --relay-dual-display       a relay also shows the stream itself
  --relay-downstream LIST    fixed downstream students, host:port[,host:port...]
  --downstream LIST          the same, used when --relay-downstream is absent
  --upstream HOST:PORT       fixed upstream (teacher or relay) to connect to
  --classroom-pin PIN        classroom PIN for this run (authenticates commands)
  --enable-tls               use TLS with the PIN-derived key (when a PIN is set)
  --disable-tls              never use TLS
  --headless                 run without a window even when a display is present
  --input-guard-socket PATH  the input guard's socket, which the lock blocks input through
                             (default /run/orvessa/input-guard.sock)
  --agent-socket PATH        the student service's socket for session agents (default
                             /run/orvessa/agent.sock); where it exists, or where the service is
                             installed and it is the default, a start with a window runs as the
                             service's agent instead of the whole node
  --version                  print the version and exit
  --help                     print this help and exit

Without the student service on this computer, the program says once that the person at it can
end it (and with it the lock). With the service, a start without a display (and without
--headless) says why there is nothing for its agent to show and ends with status 1.

One copy runs per user and settings folder: a second one brings the first one's window forward
(or says a headless one runs) and ends with status 3. A display that cannot be opened is said in
one line, and the student runs as with --headless.

Files: preferences in $XDG_CONFIG_HOME/orvessa/preferences.json, the diagnostic log in
$XDG_STATE_HOME/orvessa/Orvessa-diag.log, backlight devices in $ORVESSA_BACKLIGHT_DIR (default
/sys/class/backlight).
)";

bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

bool hasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == wanted) return true;
  }
  return false;
}

// One line to standard error, and the same to the diagnostic log for whoever looks there later.
void tell(const std::string& line) {
  std::fprintf(stderr, "orvessa-student: %s\n", line.c_str());
  orvessa::DiagLog::log(line);
}

// This copy found another one running with the same settings; what it says, and its status.
int anotherCopyRuns(const orvessa::SingleInstance& instance, bool headless) {
  if (headless) {
    tell("another copy already runs for this user with the same settings; this one ends "
         "(stop the running copy first)");
    return orvessa::SingleInstance::anotherCopyRunsStatus;
  }
  const auto answer = instance.askToShowWindow();
  if (answer == "window") {
    tell("already running in this session; its window was brought forward, and this copy ends");
  } else if (answer == "starting") {
    tell("already running and still starting; its window will appear, and this copy ends");
  } else if (answer == "headless") {
    tell("already running without a window (--headless) for this user; stop it before "
         "starting one with a window");
  } else {
    tell("another copy holds this user's instance lock but did not answer; this copy ends");
  }
  return orvessa::SingleInstance::anotherCopyRunsStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Peers send messages of up to 16 MiB. With glibc's sliding threshold, once one such buffer is
  // freed later ones come from the heap and stay resident after use; a fixed threshold keeps
  // every buffer of a megabyte or more mapped on its own, so its memory goes back when freed.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  const std::vector<std::string> arguments(argv, argv + argc);
  if (hasArgument(arguments, "--help") || hasArgument(arguments, "-h")) {
    std::cout << usage;
    return 0;
  }
  if (hasArgument(arguments, "--version")) {
    std::cout << "orvessa-student " << ORVESSA_VERSION << "\n";
    return 0;
  }

  // A per-user tree is in no application menu until it says where it lies.
  if (auto error = orvessa::UserMenuEntry::refresh(orvessa::Installation::of())) {
    std::cerr << "orvessa-student: " << *error << "\n";
  }

  // Every line must reach a pipe at once, as it would a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool askedHeadless = hasArgument(arguments, "--headless");
  // Where the service runs the node (even in the seconds at boot before it opens its socket), a
  // start without --headless is its session agent, never a second node of this user's own.
  const bool agent = !askedHeadless && orvessa::AgentSocket::servesAgents(arguments);
  bool headless = askedHeadless;
  if (!headless) {
    // Qt aborts when it cannot open its display: ask first. The whole node then runs as
    // --headless would (silently where no display is named at all).
    const bool named = hasDisplay();
    const auto reason =
        named ? orvessa::DisplayAccess::unreachableReason()
              : std::optional<std::string>("no display is named (DISPLAY and WAYLAND_DISPLAY are unset)");
    if (reason && agent) {
      tell("the student service runs the classroom on this computer, and its session agent has "
           "nothing to show: " + *reason + " (--headless runs a node of this user's own)");
      return 1;
    }
    if (reason) {
      if (named) tell(*reason + "; running without a window, as with --headless");
      headless = true;
    }
  }

  orvessa::SingleInstance instance(orvessa::AppPaths::preferencesFile());
  if (!instance.isFirst()) return anotherCopyRuns(instance, headless);
  if (instance.problem()) tell("cannot make sure only one copy runs: " + *instance.problem());
  instance.serve();
  if (headless) {
    instance.setShowWindow([] { return std::string("headless"); });
    return orvessa::HeadlessStudentApp(arguments).run();
  }
  // Where the service holds the node, this session shows what it tells and nothing else.
  if (agent) {
    return orvessa::AgentStudentApp(argc, argv, orvessa::AgentSocket::path(arguments), &instance)
        .run();
  }
  return orvessa::GuiStudentApp(argc, argv, &instance).run();
}
