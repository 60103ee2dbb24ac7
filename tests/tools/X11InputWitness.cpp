// Another program on the test's X server, standing for whatever the student might switch to
// while locked. Three modes:
//   watch                 maps a window over the whole screen, takes the input focus, prints
//                         "ready", then one line per key or button it receives
//                         ("key-press 38", "button-release 1")
//   hold-keyboard-grab    grabs the keyboard, prints "keyboard-grab <status>", holds it until
//                         ended
//   probe-grab keyboard|pointer
//                         tries to grab, prints the server's answer ("success",
//                         "already-grabbed", ...), lets go and ends
//   raise-over ROUNDS     a small window outside the window manager (as a program that pops
//                         itself up over everything), raised ROUNDS times; after each raise it
//                         prints how long until a viewable window of another client stacked
//                         above it ("covered-after 12" in ms), or "never-covered" after 2 s
// The display is DISPLAY's.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

// Turns a grab reply's status into the word printed on stdout. The -1 that the grab helpers return
// when no reply came, and any status not listed, both print as "no-reply".
const char* statusName(int status) {
  switch (status) {
    case XCB_GRAB_STATUS_SUCCESS:
      return "success";
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
      return "already-grabbed";
    case XCB_GRAB_STATUS_INVALID_TIME:
      return "invalid-time";
    case XCB_GRAB_STATUS_NOT_VIEWABLE:
      return "not-viewable";
    case XCB_GRAB_STATUS_FROZEN:
      return "frozen";
    default:
      return "no-reply";
  }
}

// Flushes after every line, so a test reading this program through a pipe gets each line as soon
// as it is said rather than when the stdio buffer fills or the program ends.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Grabs the keyboard on `window` with owner_events 0 and asynchronous modes, so neither the
// keyboard nor the pointer is frozen by the grab. Blocks for the server's reply and returns its
// status, or -1 when the reply is null (the request failed). The reply is freed by the unique_ptr.
int grabKeyboard(xcb_connection_t* connection, xcb_window_t window) {
  std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> reply(
      xcb_grab_keyboard_reply(connection,
                              xcb_grab_keyboard(connection, 0, window, XCB_CURRENT_TIME,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                              nullptr),
      &std::free);
  return reply ? reply->status : -1;
}

// Same pattern as grabKeyboard for the pointer: selects only button presses, confines to no
// window, sets no cursor, and returns -1 when no reply arrives.
int grabPointer(xcb_connection_t* connection, xcb_window_t window) {
  std::unique_ptr<xcb_grab_pointer_reply_t, decltype(&std::free)> reply(
      xcb_grab_pointer_reply(
          connection,
          xcb_grab_pointer(connection, 0, window, XCB_EVENT_MASK_BUTTON_PRESS,
                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                           XCB_CURRENT_TIME),
          nullptr),
      &std::free);
  return reply ? reply->status : -1;
}

// Forces a round trip. The GetInputFocus reply arrives only after the server has handled every
// earlier request on this connection, so whatever was sent before has taken effect when this
// returns. The reply itself is discarded; freeing a null reply does nothing.
void sync(xcb_connection_t* connection) {
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// Full-screen window on the root. STRUCTURE_NOTIFY is selected only to learn when the window is
// mapped, which is when focus can be taken. Returns 0 once the event loop ends.
int watch(xcb_connection_t* connection, const xcb_screen_t& screen) {
  const xcb_window_t window = xcb_generate_id(connection);
  const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                             XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                             XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen.root, 0, 0,
                    screen.width_in_pixels, screen.height_in_pixels, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_map_window(connection, window);
  xcb_flush(connection);
  // xcb_wait_for_event returns null only when the connection breaks, so the loop runs until the X
  // server goes away or the process is killed.
  while (Event event{xcb_wait_for_event(connection), &std::free}) {
    // The detail field sits at the same offset in key and button events, so this reads the keycode
    // or the button number. For other event types the value is computed but not used.
    const std::string number = std::to_string(reinterpret_cast<xcb_key_press_event_t*>(
                                                  event.get())->detail);
    // Masking off the high bit also reports events delivered through SendEvent, which carry that
    // bit.
    switch (event->response_type & 0x7f) {
      case XCB_MAP_NOTIFY:
        // Focus is set only after MapNotify because SetInputFocus on a window that is not viewable
        // fails. The sync makes "ready" appear only after the focus change has been processed.
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sync(connection);
        say("ready");
        break;
      case XCB_KEY_PRESS:
        say("key-press " + number);
        break;
      case XCB_KEY_RELEASE:
        say("key-release " + number);
        break;
      case XCB_BUTTON_PRESS:
        say("button-press " + number);
        break;
      case XCB_BUTTON_RELEASE:
        say("button-release " + number);
        break;
      default:
        break;
    }
  }
  return 0;
}

// Grabs on the root and prints the result, then only drains events. This keeps the connection, and
// with it any grab that succeeded, alive until the server closes the connection or the process is
// ended.
int holdKeyboardGrab(xcb_connection_t* connection, const xcb_screen_t& screen) {
  say(std::string("keyboard-grab ") + statusName(grabKeyboard(connection, screen.root)));
  while (Event event{xcb_wait_for_event(connection), &std::free}) {
  }
  return 0;
}

// Any device word other than "keyboard" probes the pointer.
int probeGrab(xcb_connection_t* connection, const xcb_screen_t& screen, const std::string& device) {
  const bool keyboard = device == "keyboard";
  const int status = keyboard ? grabKeyboard(connection, screen.root)
                              : grabPointer(connection, screen.root);
  // The grab is released only when it was taken. The sync means that, by the time the status line
  // is read, the device is free again for the next probe.
  if (status == XCB_GRAB_STATUS_SUCCESS) {
    if (keyboard) {
      xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
    } else {
      xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
    }
    sync(connection);
  }
  say(statusName(status));
  return 0;
}

// Whether a viewable window stacks above `window` among the root's children.
bool coveredFromAbove(xcb_connection_t* connection, const xcb_screen_t& screen,
                      xcb_window_t window) {
  // A null reply (the query failed) counts as not covered.
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, screen.root), nullptr),
      &std::free);
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  bool above = false;  // the children come bottom to top
  // Only entries after `window` in the list are above it; `window` itself is skipped. If `window`
  // is not among the root's children at all, `above` never turns true and the result is false.
  for (int i = 0; i < count; ++i) {
    if (children[i] == window) {
      above = true;
      continue;
    }
    if (!above) continue;
    // One blocking attribute request per window above ours. A window above that is unmapped or
    // unviewable does not count as covering.
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr),
        &std::free);
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return true;
  }
  return false;
}

// Override-redirect keeps the window manager from managing or reparenting this window, so it stays
// a direct child of the root, where coveredFromAbove looks for it.
int raiseOver(xcb_connection_t* connection, const xcb_screen_t& screen, int rounds) {
  const xcb_window_t window = xcb_generate_id(connection);
  // Values must follow the value mask's bit order: background pixel (white) first, then
  // override-redirect set to 1.
  const std::uint32_t values[] = {screen.white_pixel, 1};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen.root, 100, 100, 200, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(connection, window);
  sync(connection);
  for (int round = 0; round < rounds; ++round) {
    const std::uint32_t top = XCB_STACK_MODE_ABOVE;
    // Raises to the top of the root's children. The sync ensures the restack has happened before
    // the clock starts.
    xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &top);
    sync(connection);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start).count();
    };
    bool covered = false;
    // Polls every 5 ms for up to 2000 ms. The printed time is measured again after the loop, so it
    // includes the last tree query. For example, a cover seen on the third poll prints roughly
    // "covered-after 12".
    while (!covered && elapsed() < 2000) {
      covered = coveredFromAbove(connection, screen, window);
      if (!covered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    say(covered ? "covered-after " + std::to_string(elapsed()) : std::string("never-covered"));
    // A 150 ms pause separates each round's report from the next raise.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return 0;
}

}  // namespace

// Exits with 2 on a connection failure or on usage errors: a missing or unknown mode, or
// probe-grab/raise-over without their argument. xcb_connect fills screenNumber from DISPLAY, and
// the iterator is advanced to that screen. A non-numeric ROUNDS becomes 0 through atoi, so
// raise-over then prints nothing.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection) != 0) {
    std::fprintf(stderr, "cannot connect to the X server named by DISPLAY\n");
    return 2;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  const xcb_screen_t& screen = *screens.data;
  int result = 2;
  if (mode == "watch") {
    result = watch(connection, screen);
  } else if (mode == "hold-keyboard-grab") {
    result = holdKeyboardGrab(connection, screen);
  } else if (mode == "probe-grab" && argc > 2) {
    result = probeGrab(connection, screen, argv[2]);
  } else if (mode == "raise-over" && argc > 2) {
    result = raiseOver(connection, screen, std::atoi(argv[2]));
  } else {
    std::fprintf(stderr, "usage: %s watch | hold-keyboard-grab | probe-grab keyboard|pointer | raise-over ROUNDS\n",
                 argv[0]);
  }
  // Disconnecting also ends any grab this client still holds.
  xcb_disconnect(connection);
  return result;
}
