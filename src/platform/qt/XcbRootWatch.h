#pragma once

#include <functional>
#include <memory>

namespace orvessa {

// What Qt does not tell of an X display, watched on every X screen's root window through a
// connection of our own: a root that changes size while its monitors stay as they were (the
// screen's area grew or shrank, so a lock window sized from the monitor list would leave part of
// it bare), and another program's window shown, moved or restacked (it may now stand over a lock
// window). Windows of this process (Qt's connection) are not reported.
//
// Main thread: the connection is read by a socket notifier of Qt's loop, and the callbacks run
// there, at most once per batch of events that arrived together.
class XcbRootWatch {
 public:
  // None where Qt does not run on X11, or the display cannot be reached.
  static std::unique_ptr<XcbRootWatch> open();
  ~XcbRootWatch();
  XcbRootWatch(const XcbRootWatch&) = delete;
  XcbRootWatch& operator=(const XcbRootWatch&) = delete;

  std::function<void()> onRootResized;
  std::function<void()> onOtherWindowRestacked;

 private:
  struct Impl;
  explicit XcbRootWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
