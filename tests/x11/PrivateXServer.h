#pragma once

#include <optional>
#include <string>

namespace orvessa::test {

// An Xvfb of the test program's own, on a display number it picks itself (-displayfd), reachable
// only through its local socket (-nolisten tcp). It keeps its state when the last client leaves
// (-noreset): a keymap a test sets stays set. It ends with the test program, even one that
// crashes (the kernel sends it SIGTERM when its parent dies).
class PrivateXServer {
 public:
  // None when it could not be started, with the reason in `whyNot()`.
  static std::optional<PrivateXServer> start();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  static const std::string& whyNot();

 private:
  explicit PrivateXServer(std::string display) : display_(std::move(display)) {}
  std::string display_;
};

}  // namespace orvessa::test
