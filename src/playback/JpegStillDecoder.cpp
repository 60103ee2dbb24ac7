/*
 * Decodes JPEG stills with libjpeg-turbo into a newly allocated BGRA `VideoImage`. The header is
 * read first, so the size limits apply before any pixel buffer exists, and the image decodes with
 * its own row stride. Each call creates its own TurboJPEG handle.
 */
#include "playback/JpegStillDecoder.h"

#include <turbojpeg.h>

#include <memory>

namespace orvessa {

bool JpegStillDecoder::looksLikeJpeg(ByteView data) {
  return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8;
}

VideoImageRef JpegStillDecoder::decode(ByteView data) {
  if (!looksLikeJpeg(data)) return nullptr;
  // `tjDestroy` releases the handle on every return path.
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return nullptr;

  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // The TurboJPEG calls take a non-const buffer pointer.
  auto* bytes = const_cast<unsigned char*>(data.data());
  const auto size = static_cast<unsigned long>(data.size());
  if (tjDecompressHeader3(handle.get(), bytes, size, &width, &height, &subsampling, &colorspace) !=
      0) {
    return nullptr;
  }
  if (width <= 0 || height <= 0 || width > maxSide || height > maxSide ||
      static_cast<long long>(width) * height > maxPixels) {
    return nullptr;
  }
  auto image = VideoImage::allocate(width, height);
  if (!image) return nullptr;
  // A damaged tail leaves a warning, not an error, and the picture as far as it got.
  if (tjDecompress2(handle.get(), bytes, size, image->data(), width,
                    static_cast<int>(image->bytesPerRow()), height, TJPF_BGRA, 0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return nullptr;
  }
  return image;
}

}  // namespace orvessa
