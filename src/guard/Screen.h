#pragma once

#include <cstdint>
#include <string>

namespace orvessa {

// One display as the window system lists it, with its frame in global coordinates.
struct Screen {
  struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Frame&) const = default;
  };

  std::string name;
  Frame frame;
  // The window system's own handle of the screen (Qt's screen object), so a window is put on
  // that very screen even when two share a name or a frame; 0 where there is none.
  std::uintptr_t identity = 0;

  bool operator==(const Screen&) const = default;
};

}  // namespace orvessa
