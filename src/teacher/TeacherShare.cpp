// orvessa-teacher share: the teacher's X11 screen, captured and encoded live.

#include <cstdlib>

#include "platform/linux/X11ScreenCapture.h"
#include "teacher/ScreenPictureSource.h"
#include "teacher/TeacherTool.h"
#include "teacher/TextFormat.h"

namespace orvessa {

namespace {

// Unset and empty variables both come back as "", so callers test only for emptiness.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int TeacherTool::share() {
  // --display wins over DISPLAY. A non-empty WAYLAND_DISPLAY marks a Wayland session.
  const std::string x11Display = options_.display.value_or(environment("DISPLAY"));
  const bool wayland = !environment("WAYLAND_DISPLAY").empty();
  if (wayland && x11Display.empty()) {
    console_.error(
        "this is a Wayland desktop: capturing its screen needs the desktop portal "
        "(xdg-desktop-portal's ScreenCast), which this version of orvessa-teacher does not do; "
        "share captures X11 displays only (log in with an X11 session, or give --display)");
    return exitFailure;
  }
  // Only a warning, and only when the display came from DISPLAY. An explicit --display is taken as
  // meant.
  if (wayland && !options_.display) {
    console_.progress("this is a Wayland desktop: " + x11Display +
                      " is its X11 compatibility display, which holds the windows of X11 "
                      "programs only; the whole desktop needs the desktop portal, which this "
                      "version does not do");
  }
  std::string error;
  auto capture = X11ScreenCapture::open(x11Display, error);
  if (!capture) {
    console_.error(error);
    return exitFailure;
  }
  // The source takes ownership of the capture. Each failed step prints the error text that step
  // filled in.
  auto source = ScreenPictureSource::open(std::move(capture), error);
  if (!source) {
    console_.error(error);
    return exitFailure;
  }
  const double fps = options_.fps.value_or(TeacherOptions::fallbackFPS);
  std::optional<std::chrono::nanoseconds> duration;
  if (options_.secondsGiven) {
    // Example: --seconds 2.5 gives 2,500,000,000 ns. With no duration, broadcastLive runs without
    // a time limit.
    duration = std::chrono::nanoseconds(static_cast<std::int64_t>(options_.seconds * 1e9));
  }
  return broadcastLive(*source, fps,
                       "sharing " + source->description() + " at " + shortDecimalText(fps, 2) +
                           " fps",
                       "share", duration);
}

}  // namespace orvessa
