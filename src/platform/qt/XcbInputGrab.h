#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace orvessa {

// The keyboard and pointer grab the input interceptor holds, taken on a root window through
// Qt's own connection. Success is what the X server answers to our own grab requests: Qt's grab
// calls on a window report success even when another client holds the grab. Main thread.
class XcbInputGrab {
 public:
  XcbInputGrab(xcb_connection_t* connection, std::uint32_t rootWindow);

  // None when this client holds both grabs; otherwise why not, and then this attempt took
  // neither. While the server answers that another client holds one (or that input is frozen),
  // it asks again, `attempts` times in all, `interval` apart: such grabs are often brief (a menu
  // open in another program, a key held in a shortcut).
  std::optional<std::string> take(int attempts, std::chrono::milliseconds interval);

  // Asks once while installed, keeping whatever it gets: half a grab blocks more than none.
  // None when both are held, otherwise why not.
  std::optional<std::string> retake();

  // Lets both go; the server ignores this for a grab another client holds.
  void release();

 private:
  struct Answer;
  Answer askOnce();

  xcb_connection_t* connection_;
  std::uint32_t rootWindow_;
};

}  // namespace orvessa
