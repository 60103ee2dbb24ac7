#pragma once

#include <memory>
#include <string>

#include "teacher/AnnexBReader.h"
#include "teacher/LivePictureSource.h"

namespace orvessa {

// The pictures of an H.264 clip, decoded with libavcodec one access unit at a time, in planar
// YUV 4:2:0 (converted with libswscale when the clip has another layout; an odd side loses its
// last row or column, which the encoder cannot take).
class ClipPictureSource final : public LivePictureSource {
 public:
  // Decodes up to the clip's first picture to learn its size; none, with `error`, when no
  // picture decodes.
  static std::unique_ptr<ClipPictureSource> open(std::unique_ptr<AnnexBReader> reader,
                                                 std::string& error);
  ~ClipPictureSource() override;

  std::optional<YuvPicture> next() override;
  bool rewind() override;
  int width() const override;
  int height() const override;
  std::string problem() const override;

 private:
  struct Impl;
  explicit ClipPictureSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
