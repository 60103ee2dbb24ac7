#include "platform/qt/XcbInputFocus.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <memory>

namespace orvessa {
namespace {

xcb_connection_t* qtConnection() {
  if (qGuiApp == nullptr || QGuiApplication::platformName() != QStringLiteral("xcb")) {
    return nullptr;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

bool isViewable(xcb_connection_t* connection, xcb_window_t window) {
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window),
                                      nullptr),
      &std::free);
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace

void XcbInputFocus::remember() {
  xcb_connection_t* connection = qtConnection();
  if (connection == nullptr) return;
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr), &std::free);
  if (!focus) return;
  noted_ = Noted{focus->focus, focus->revert_to};
}

void XcbInputFocus::giveBack() {
  const auto noted = noted_;
  noted_.reset();
  xcb_connection_t* connection = qtConnection();
  if (!noted || connection == nullptr) return;
  // The lock windows' unmapping goes first on this connection, so the window noted is judged as
  // the server sees it once they are gone.
  xcb_flush(connection);
  const bool special = noted->window == XCB_NONE || noted->window == XCB_INPUT_FOCUS_POINTER_ROOT;
  if (special || !isViewable(connection, noted->window)) {
    // Keys then go to whatever is under the pointer, on whichever screen it is.
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                        XCB_CURRENT_TIME);
  } else {
    xcb_set_input_focus(connection, noted->revertTo, noted->window, XCB_CURRENT_TIME);
  }
  xcb_flush(connection);
}

}  // namespace orvessa
