#pragma once

#include <optional>
#include <string>

#include "teacher/YuvPicture.h"

namespace orvessa {

// Where a live stream's pictures come from: a clip decoded as it plays, or a captured screen.
// Each picture is a view valid until the next call. One thread at a time.
class LivePictureSource {
 public:
  virtual ~LivePictureSource() = default;

  // The next picture; none at the end of a clip, or when capture failed (`problem` says why).
  virtual std::optional<YuvPicture> next() = 0;
  // Back to the start, for a clip played again; false when the source cannot.
  virtual bool rewind() = 0;
  // The size every picture has (even sides).
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Why the last `next` gave nothing when it was not the end; empty otherwise.
  virtual std::string problem() const = 0;
};

}  // namespace orvessa
