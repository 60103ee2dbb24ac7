#pragma once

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

  bool operator==(const Screen&) const = default;
};

}  // namespace orvessa
