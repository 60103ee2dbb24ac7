#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "guard/InputInterceptor.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

// The input interceptor of an X11 session: a keyboard and pointer grab on the root window of
// Qt's default screen, through Qt's own connection, and a native event filter that gives every
// key, button and motion event our process receives its fate by `dispositionFor`.
//
// The grab goes on the root window, not on a lock window, because the lock controller installs
// the interceptor before it shows its windows (and keeps it while screens come and go). With
// owner events on, what happens over our own windows still reaches them (so modifier changes get
// there) and everything else comes to us on the root window: no other client sees a key or a
// click while installed.
//
// While installed the grab is taken again every second, and at once when a focus change says it
// ended (Qt lets go of the grab when one of its popups closes); a program that grabbed in the gap
// loses nothing by force, the X server allows no such thing, but the grab comes back the moment
// it lets go. The keys the X server acts on by itself (virtual-terminal switch, server zap) are
// off while installed and restored on uninstall (`XkbServerKeys`); when that fails the lock still
// holds and the diagnostic log says why.
//
// Everything runs on the main thread, which is the main queue the program gives (Qt's loop): the
// filter, the timer, install and uninstall. The hotkey's report is posted to that queue.
class XcbInputInterceptor final : public InputInterceptor {
 public:
  // The bounded wait for a grab another client holds: this many attempts, this far apart.
  static constexpr int grabAttempts = 5;
  static constexpr std::chrono::milliseconds grabRetryInterval{50};
  static constexpr std::chrono::seconds reassertInterval{1};

  // A QGuiApplication must exist and outlive this object.
  explicit XcbInputInterceptor(std::shared_ptr<SerialQueue> mainQueue);
  ~XcbInputInterceptor() override;
  XcbInputInterceptor(const XcbInputInterceptor&) = delete;
  XcbInputInterceptor& operator=(const XcbInputInterceptor&) = delete;

  // True when Qt runs on X11 (the xcb platform); on Wayland, offscreen or without a
  // QGuiApplication no client can grab input, and `install()` answers false.
  static bool isAvailable();

  bool install() override;
  void uninstall() override;
  bool isActive() const override;
  // What the X server answered ("keyboard grab refused: another program holds it"), or that this
  // is no X11 session.
  std::string installFailureReason() const override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvessa
