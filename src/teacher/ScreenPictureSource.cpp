/*
 * Captures the X11 screen and converts each picture to planar YUV 4:2:0 with libswscale. `open`
 * rounds the screen's sides down to even numbers and builds the converter and one reusable output
 * frame. It takes ownership of the capture only once all of these have succeeded. `next` captures,
 * converts into that same frame and returns views of its planes, so the next call overwrites the
 * picture it returned before. `Impl` owns the converter and the frame and frees both when it is
 * destroyed.
 */
#include "teacher/ScreenPictureSource.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "platform/linux/X11ScreenCapture.h"

namespace orvessa {

struct ScreenPictureSource::Impl {
  std::unique_ptr<X11ScreenCapture> capture;
  SwsContext* converter = nullptr;
  AVFrame* converted = nullptr;
  int width = 0;
  int height = 0;
  std::string problem;

  ~Impl() {
    sws_freeContext(converter);
    av_frame_free(&converted);
  }
};

ScreenPictureSource::ScreenPictureSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenPictureSource::~ScreenPictureSource() = default;

std::unique_ptr<ScreenPictureSource> ScreenPictureSource::open(
    std::unique_ptr<X11ScreenCapture> capture, std::string& error) {
  auto impl = std::make_unique<Impl>();
  // Clearing the lowest bit drops an odd last column or row: a 1367-pixel-wide screen gives 1366.
  impl->width = capture->width() & ~1;
  impl->height = capture->height() & ~1;
  if (impl->width < 16 || impl->height < 16) {
    error = "the screen (" + std::to_string(capture->width()) + "x" +
            std::to_string(capture->height()) + ") is too small to encode";
    return nullptr;
  }
  // The even part of the screen, unscaled: BT.601 limited range, as the decoder reads it back.
  impl->converter = sws_getContext(impl->width, impl->height, AV_PIX_FMT_BGR0, impl->width,
                                   impl->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
  impl->converted = av_frame_alloc();
  // On these early returns `impl` is dropped, and its destructor frees whichever of the two was
  // allocated.
  if (impl->converter == nullptr || impl->converted == nullptr) {
    error = "cannot set up the conversion of the screen's pictures";
    return nullptr;
  }
  impl->converted->format = AV_PIX_FMT_YUV420P;
  impl->converted->width = impl->width;
  impl->converted->height = impl->height;
  // Alignment 0 lets libavutil choose the plane alignment, and the line sizes it picks become the
  // strides handed out in `next`.
  if (av_frame_get_buffer(impl->converted, 0) < 0) {
    error = "out of memory for the screen's pictures";
    return nullptr;
  }
  impl->capture = std::move(capture);
  return std::unique_ptr<ScreenPictureSource>(new ScreenPictureSource(std::move(impl)));
}

std::optional<YuvPicture> ScreenPictureSource::next() {
  Impl& s = *impl_;
  // Cleared first, so that `problem` describes only this call's failure.
  s.problem.clear();
  auto captured = s.capture->capture(s.problem);
  if (!captured) return std::nullopt;
  const std::uint8_t* sourcePlanes[1] = {captured->pixels};
  const int sourceStrides[1] = {captured->stride};
  // Only `s.height` rows are converted from the top, and the converter was built for the even
  // width, so an odd last row or column is never read.
  sws_scale(s.converter, sourcePlanes, sourceStrides, 0, s.height, s.converted->data,
            s.converted->linesize);
  YuvPicture picture;
  picture.width = s.width;
  picture.height = s.height;
  for (int plane = 0; plane < 3; ++plane) {
    picture.planes[plane] = s.converted->data[plane];
    picture.strides[plane] = s.converted->linesize[plane];
  }
  return picture;
}

int ScreenPictureSource::width() const { return impl_->width; }
int ScreenPictureSource::height() const { return impl_->height; }
std::string ScreenPictureSource::problem() const { return impl_->problem; }
std::string ScreenPictureSource::description() const { return impl_->capture->description(); }

}  // namespace orvessa
