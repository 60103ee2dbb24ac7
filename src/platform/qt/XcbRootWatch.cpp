/*
 * Opens a second X connection of its own and selects structure and substructure notifications on
 * every screen's root, recording each root's size. Qt's connection is used only for its
 * resource-id base and mask, so windows Qt made can be told apart. A socket notifier on the new
 * connection drains all queued events whenever it turns readable. A root ConfigureNotify with a
 * new size becomes onRootResized, and a ConfigureNotify or MapNotify of any other window not ours
 * becomes onOtherWindowRestacked. Impl owns the connection and the notifier.
 */
#include "platform/qt/XcbRootWatch.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <map>
#include <memory>

namespace orvessa {
namespace {

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

// Null unless Qt runs on the xcb platform and answers the X11 native interface; open() then
// answers null.
xcb_connection_t* qtConnection() {
  if (qGuiApp == nullptr || QGuiApplication::platformName() != QStringLiteral("xcb")) {
    return nullptr;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The last size seen for a root, so that a ConfigureNotify reports a resize only when the size
// really differs.
struct RootSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

}  // namespace

struct XcbRootWatch::Impl {
  xcb_connection_t* connection = nullptr;
  // Windows whose id carries these bits were made by Qt's connection: ours.
  std::uint32_t ownBase = 0;
  std::uint32_t ownMask = 0;
  // Every screen's root, keyed by window id. A ConfigureNotify for a window found here is a root
  // size event; any other is a top-level window.
  std::map<xcb_window_t, RootSize> roots;
  std::unique_ptr<QSocketNotifier> notifier;

  // The notifier goes first, so the descriptor is no longer watched when xcb_disconnect closes it.
  ~Impl() {
    notifier.reset();
    if (connection != nullptr) xcb_disconnect(connection);
  }

  // Clears the id's client-local bits and compares the rest with Qt's base. With base 0x4000000
  // and mask 0x1FFFFF, window 0x4000012 gives 0x4000000 and is ours.
  bool isOurs(xcb_window_t window) const { return (window & ~ownMask) == ownBase; }
};

std::unique_ptr<XcbRootWatch> XcbRootWatch::open() {
  xcb_connection_t* qt = qtConnection();
  if (qt == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  // Events selected through this connection arrive only on it, so Qt's event handling never sees
  // them and this watch never sees Qt's.
  impl->connection = xcb_connect(nullptr, nullptr);
  // On failure the Impl's destructor still disconnects the failed connection.
  if (xcb_connection_has_error(impl->connection) != 0) return nullptr;
  const xcb_setup_t* qtSetup = xcb_get_setup(qt);
  impl->ownBase = qtSetup->resource_id_base;
  impl->ownMask = qtSetup->resource_id_mask;

  // Structure: the root's own size. Substructure: its children (the top-level windows, ours and
  // others') mapped, moved or restacked. Any number of clients may select these.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(impl->connection)); screens.rem > 0;
       xcb_screen_next(&screens)) {
    const xcb_screen_t& screen = *screens.data;
    xcb_change_window_attributes(impl->connection, screen.root, XCB_CW_EVENT_MASK, &mask);
    impl->roots[screen.root] = RootSize{screen.width_in_pixels, screen.height_in_pixels};
  }
  xcb_flush(impl->connection);
  // A size change made before the selection took effect would go unnoticed: read them now.
  for (auto& [root, size] : impl->roots) {
    // One blocking round trip per root. When no reply comes, the size from the setup stays.
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(impl->connection, xcb_get_geometry(impl->connection, root), nullptr),
        &std::free);
    if (geometry) size = RootSize{geometry->width, geometry->height};
  }

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<XcbRootWatch> watch(new XcbRootWatch(std::move(impl)));
  // Raw pointers are enough: the lambda lives in the notifier, which Impl owns, so it cannot run
  // after Impl is gone.
  Impl* state = watch->impl_.get();
  XcbRootWatch* owner = watch.get();
  state->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(state->connection),
                                                      QSocketNotifier::Read);
  QObject::connect(state->notifier.get(), &QSocketNotifier::activated, [state, owner] {
    bool resized = false;
    bool restacked = false;
    // Drains everything queued, so a burst of events gives each callback at most one call.
    while (Event event{xcb_poll_for_event(state->connection), &std::free}) {
      // The top bit marks an event sent by another client through SendEvent; it is masked off, so
      // such events count too.
      switch (event->response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: {
          const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
          const auto root = state->roots.find(configure->window);
          if (root != state->roots.end()) {
            const RootSize now{configure->width, configure->height};
            // A root that only moved, or was configured to the same size, reports nothing.
            if (now.width != root->second.width || now.height != root->second.height) {
              root->second = now;
              resized = true;
            }
          } else if (!state->isOurs(configure->window)) {
            // A top-level window of another client was moved, resized or restacked.
            restacked = true;
          }
          break;
        }
        case XCB_MAP_NOTIFY: {
          const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event.get());
          if (!state->isOurs(map->window)) restacked = true;
          break;
        }
        default:
          break;
      }
    }
    // The callbacks may end this watch: nothing of it is used after them.
    auto restackedHandler = restacked ? owner->onOtherWindowRestacked : nullptr;
    // The resize is reported before the restack.
    if (resized && owner->onRootResized) owner->onRootResized();
    if (restackedHandler) restackedHandler();
  });
  return watch;
}

XcbRootWatch::XcbRootWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XcbRootWatch::~XcbRootWatch() = default;

}  // namespace orvessa
