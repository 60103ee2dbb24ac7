#pragma once

#include <memory>
#include <string>

#include "teacher/LivePictureSource.h"

namespace orvessa {

class X11ScreenCapture;

// The screen of an X11 display as live pictures: each `next` captures the screen now and
// converts it with libswscale to planar YUV 4:2:0 (an odd side loses its last row or column).
class ScreenPictureSource final : public LivePictureSource {
 public:
  static std::unique_ptr<ScreenPictureSource> open(std::unique_ptr<X11ScreenCapture> capture,
                                                   std::string& error);
  ~ScreenPictureSource() override;

  std::optional<YuvPicture> next() override;
  bool rewind() override { return false; }
  int width() const override;
  int height() const override;
  std::string problem() const override;
  // What is captured, in the capture's words.
  std::string description() const;

 private:
  struct Impl;
  explicit ScreenPictureSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
