#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvessa {

// The whole screen of an X11 display, read into shared memory with the MIT-SHM extension (one
// copy, by the server), or with a plain image request when the server has no shared memory for
// us (a display on another computer). Pictures are 32-bit pixels in memory order B, G, R, X.
// One thread at a time.
class X11ScreenCapture {
 public:
  struct Picture {
    int width = 0;
    int height = 0;
    const std::uint8_t* pixels = nullptr;  // valid until the next `capture`
    int stride = 0;                        // bytes per row
  };

  // `display` as DISPLAY names one (empty: $DISPLAY). None, with `error` saying why: no such
  // display, or one whose pixels are not 32-bit true colour.
  static std::unique_ptr<X11ScreenCapture> open(const std::string& display, std::string& error);
  ~X11ScreenCapture();
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  // The screen now; none, with `error`, when the server refused (the screen changed size, the
  // display went away).
  std::optional<Picture> capture(std::string& error);
  int width() const;
  int height() const;
  // "X11 display :1, screen 0, 1280x800 (MIT-SHM)".
  std::string description() const;

 private:
  struct Impl;
  explicit X11ScreenCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
