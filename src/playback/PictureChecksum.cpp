/*
 * Hashes a software-decoded AVFrame with libavutil's MurmurHash3. Width, height and format go in
 * first, then each plane's visible bytes row by row, leaving out the stride padding. The 128-bit
 * digest is folded to its first 8 bytes, read big-endian. Hardware frames, formats libavutil
 * cannot describe and frames with a missing plane give no checksum.
 */
#include "playback/PictureChecksum.h"

#include <array>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/murmur3.h>
#include <libavutil/pixdesc.h>
}

namespace orvessa {
namespace {

// `av_murmur3_alloc` memory is released with `av_free`.
struct MurmurFree {
  void operator()(AVMurMur3* hash) const { av_free(hash); }
};

// Fixed little-endian bytes, so the hash does not depend on the host's byte order.
void addInteger(AVMurMur3* hash, std::int64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  av_murmur3_update(hash, bytes.data(), bytes.size());
}

std::optional<std::uint64_t> checksumOfSamples(const AVFrame& frame) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (descriptor == nullptr || frame.width <= 0 || frame.height <= 0) return std::nullopt;
  std::unique_ptr<AVMurMur3, MurmurFree> hash(av_murmur3_alloc());
  if (!hash) return std::nullopt;
  av_murmur3_init(hash.get());
  addInteger(hash.get(), frame.width);
  addInteger(hash.get(), frame.height);
  addInteger(hash.get(), frame.format);
  const int planes = av_pix_fmt_count_planes(format);
  for (int plane = 0; plane < planes; ++plane) {
    // Bytes of actual samples in one row; `linesize` may be larger.
    const int rowBytes = av_image_get_linesize(format, frame.width, plane);
    // Only the chroma planes of YUV formats are subsampled; RGB planes and an alpha plane keep
    // full height.
    const bool isChroma = (plane == 1 || plane == 2) && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0;
    // -((-h) >> s) rounds the height up. Example: height 1081 with shift 1 gives -(-541) = 541
    // rows.
    const int rows = isChroma ? -((-frame.height) >> descriptor->log2_chroma_h) : frame.height;
    // A plane that cannot be read gives no checksum rather than a partial one.
    if (rowBytes <= 0 || frame.data[plane] == nullptr) return std::nullopt;
    for (int row = 0; row < rows; ++row) {
      av_murmur3_update(hash.get(), frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane],
                        static_cast<std::size_t>(rowBytes));
    }
  }
  std::array<std::uint8_t, 16> digest{};
  av_murmur3_final(hash.get(), digest.data());
  std::uint64_t value = 0;
  // The first eight digest bytes, read big-endian.
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value;
}

}  // namespace

std::optional<std::uint64_t> PictureChecksum::of(const DecodedPicture& picture) {
  const AVFrame& frame = picture.frame();
  // A hardware surface reads back in the hardware's own layout (NV12, say), which no teacher's
  // software picture matches byte for byte: such a picture is not judged.
  if (frame.hw_frames_ctx != nullptr) return std::nullopt;
  return checksumOfSamples(frame);
}

}  // namespace orvessa
