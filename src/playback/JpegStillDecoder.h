#pragma once

#include "packets/Bytes.h"
#include "presentation/VideoImage.h"

namespace orvessa {

// Still pictures the sender sends as JPEG instead of H.264, decoded with libjpeg-turbo straight
// into the layers' pixel layout.
class JpegStillDecoder {
 public:
  // Larger pictures are refused rather than allocated: the size comes from outside.
  static constexpr int maxSide = 16384;
  static constexpr long long maxPixels = 64LL * 1024 * 1024;

  // The first image of the data; null when it is not a JPEG or does not decode.
  static VideoImageRef decode(ByteView data);
  // At least 3 bytes, starting with the JPEG start-of-image marker 0xFF 0xD8.
  static bool looksLikeJpeg(ByteView data);

  JpegStillDecoder() = delete;
};

}  // namespace orvessa
