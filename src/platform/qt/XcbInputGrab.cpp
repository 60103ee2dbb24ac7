/*
 * Takes and gives back the X keyboard and pointer grabs on one root window, judging each by the
 * status the server replies with. take repeats askOnce while either answer says another client
 * holds or froze the device, and gives back a half grab before it reports. retake asks once and
 * keeps whatever it got, and release drops both. Answer pairs the two statuses, with noReply
 * standing for a missing reply, and turns the first one that failed into a readable reason.
 */
#include "platform/qt/XcbInputGrab.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace orvessa {
namespace {

// Without a reply the connection itself failed.
constexpr int noReply = -1;

// xcb replies are malloc'd, so the reply is owned here and freed with std::free. A null reply
// means the request itself failed, and gives noReply, which describe reports as a failed
// connection.
template <typename Reply>
int statusOf(Reply* reply) {
  std::unique_ptr<Reply, decltype(&std::free)> owned(reply, &std::free);
  return owned ? owned->status : noReply;
}

// Only these two statuses can clear up by themselves. Not viewable, invalid time and noReply end
// take's loop at once.
bool isBusy(int status) {
  return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
}

std::string describe(const char* device, int status) {
  const std::string what = [status] {
    switch (status) {
      case XCB_GRAB_STATUS_ALREADY_GRABBED:
        return "another program holds it";
      case XCB_GRAB_STATUS_FROZEN:
        return "another program's grab has frozen it";
      case XCB_GRAB_STATUS_NOT_VIEWABLE:
        return "the root window is not viewable";
      case XCB_GRAB_STATUS_INVALID_TIME:
        return "the server refused the grab's time";
      default:
        return "the connection to the X server failed";
    }
  }();
  return std::string(device) + " grab refused: " + what;
}

}  // namespace

// The keyboard is checked first, so it is named when both fail. Example: keyboard ALREADY_GRABBED
// and pointer SUCCESS gives "keyboard grab refused: another program holds it".
struct XcbInputGrab::Answer {
  int keyboard = noReply;
  int pointer = noReply;
  bool bothHeld() const {
    return keyboard == XCB_GRAB_STATUS_SUCCESS && pointer == XCB_GRAB_STATUS_SUCCESS;
  }
  std::string failure() const {
    return keyboard != XCB_GRAB_STATUS_SUCCESS ? describe("keyboard", keyboard)
                                               : describe("pointer", pointer);
  }
};

XcbInputGrab::XcbInputGrab(xcb_connection_t* connection, std::uint32_t rootWindow)
    : connection_(connection), rootWindow_(rootWindow) {}

std::optional<std::string> XcbInputGrab::take(int attempts, std::chrono::milliseconds interval) {
  Answer answer;
  // Example: with attempts 3 and both devices busy each time, this sleeps twice (before the second
  // and third asks), asks three times and reports the last answer. With attempts 0 or less the
  // loop never runs: both statuses stay noReply and the reason is a failed connection.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(interval);
    answer = askOnce();
    if (answer.bothHeld()) return std::nullopt;
    if (!isBusy(answer.keyboard) && !isBusy(answer.pointer)) break;  // asking again won't help
  }
  // Half a grab blocks half the input: give back what this attempt took.
  if (answer.keyboard == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
  if (answer.pointer == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
  // Ungrab requests get no reply, so nothing else would push them to the server now.
  xcb_flush(connection_);
  return answer.failure();
}

// Unlike take, a half grab is not given back here.
std::optional<std::string> XcbInputGrab::retake() {
  const Answer answer = askOnce();
  if (answer.bothHeld()) return std::nullopt;
  return answer.failure();
}

XcbInputGrab::Answer XcbInputGrab::askOnce() {
  // With owner events on, an event that would reach one of our own windows (the lock windows)
  // still goes there; every other one comes to us on the root window. No other client gets any.
  constexpr std::uint8_t ownerEvents = 1;
  // Both requests are sent before either reply is awaited, so the two grabs cost one round trip.
  const auto keyboard = xcb_grab_keyboard(connection_, ownerEvents, rootWindow_, XCB_CURRENT_TIME,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  // Only press, release and motion are selected, which is what the translator reads for buttons,
  // the wheel and moves. The two XCB_NONE arguments mean no confining window and no cursor of its
  // own.
  const auto pointer = xcb_grab_pointer(
      connection_, ownerEvents, rootWindow_,
      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
          XCB_EVENT_MASK_POINTER_MOTION,
      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
  return Answer{.keyboard = statusOf(xcb_grab_keyboard_reply(connection_, keyboard, nullptr)),
                .pointer = statusOf(xcb_grab_pointer_reply(connection_, pointer, nullptr))};
}

// Both ungrabs are sent unconditionally; the flush is what sends them, since no reply is awaited.
void XcbInputGrab::release() {
  xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
  xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
  xcb_flush(connection_);
}

}  // namespace orvessa
