/*
 * Reads an H.264 SPS NAL unit with `H264BitReader` only as far as the end of its frame-cropping
 * fields. From those fields it takes the coded and cropped picture size, the frame-number width,
 * the gaps flag and the separate-colour-plane flag. Fields it does not keep are still read in
 * order, because each later field's bit position depends on them. Loop counts that come from the
 * stream are bounded, and the reader's failure state is checked once, after the cropping fields.
 */
#include "playback/H264SequenceParameterSet.h"

#include <algorithm>
#include <array>

#include "playback/H264BitReader.h"

namespace orvessa {
namespace {

// nal_unit_type, found in the low five bits of the header byte.
constexpr std::uint8_t spsNalType = 7;

// The profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool hasChromaFormatFields(std::uint32_t profile) {
  constexpr std::array<std::uint32_t, 13> profiles{100, 110, 122, 244, 44,  83, 86,
                                                   118, 128, 138, 139, 134, 135};
  return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
}

// Consumes one scaling list without keeping it. A delta is read only while `next` is nonzero; once
// it reaches 0, the rest of the list repeats `last` and takes no bits. The loop also stops as soon
// as the reader fails.
void skipScalingList(H264BitReader& reader, int size) {
  std::int32_t last = 8, next = 8;
  for (int j = 0; j < size && !reader.failed(); ++j) {
    // Example: last 8 and delta -10 give (8 - 10 + 256) % 256 = 254.
    if (next != 0) next = (last + reader.signedGolomb() + 256) % 256;
    if (next != 0) last = next;
  }
}

}  // namespace

std::optional<H264SequenceParameterSet> H264SequenceParameterSet::parse(ByteView nal) {
  // The header byte plus at least one byte of fields; any other NAL type is refused.
  if (nal.size() < 2 || (nal[0] & 0x1f) != spsNalType) return std::nullopt;
  H264BitReader reader(nal.subspan(1));
  H264SequenceParameterSet sps;
  sps.profile = reader.bits(8);
  reader.bits(16);          // constraint flags, level
  reader.unsignedGolomb();  // seq_parameter_set_id

  std::uint32_t chromaFormat = 1;  // 4:2:0 unless the profile says otherwise
  if (hasChromaFormatFields(sps.profile)) {
    chromaFormat = reader.unsignedGolomb();
    // Values above 3 are no chroma format, and they would change the scaling-list count below.
    if (chromaFormat > 3) return std::nullopt;
    if (chromaFormat == 3) sps.separateColourPlanes = reader.flag();
    reader.unsignedGolomb();  // bit depths
    reader.unsignedGolomb();
    reader.flag();  // transform bypass
    if (reader.flag()) {
      // 8 lists, or 12 for 4:4:4. The first six are 4x4 lists (16 entries) and the rest are 8x8
      // (64).
      const int lists = chromaFormat != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (reader.flag()) skipScalingList(reader, i < 6 ? 16 : 64);
      }
    }
  }

  const auto log2MaxFrameNumMinus4 = reader.unsignedGolomb();
  // Keeps log2MaxFrameNum within 4..16.
  if (log2MaxFrameNumMinus4 > 12) return std::nullopt;
  sps.log2MaxFrameNum = log2MaxFrameNumMinus4 + 4;
  const auto pictureOrderCountType = reader.unsignedGolomb();
  if (pictureOrderCountType == 0) {
    reader.unsignedGolomb();
  } else if (pictureOrderCountType == 1) {
    reader.flag();
    reader.signedGolomb();
    reader.signedGolomb();
    const auto cycle = reader.unsignedGolomb();
    // Bounds the loop a stream-supplied count would drive.
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && !reader.failed(); ++i) reader.signedGolomb();
  } else if (pictureOrderCountType != 2) {
    return std::nullopt;
  }
  reader.unsignedGolomb();  // max_num_ref_frames
  sps.gapsInFrameNumAllowed = reader.flag();

  // Widened before the +1, so the largest Golomb value cannot wrap.
  const std::uint64_t widthInMacroblocks = std::uint64_t{reader.unsignedGolomb()} + 1;
  const std::uint64_t heightInMapUnits = std::uint64_t{reader.unsignedGolomb()} + 1;
  const bool frameMacroblocksOnly = reader.flag();
  if (!frameMacroblocksOnly) reader.flag();  // adaptive frame/field
  reader.flag();                             // direct 8x8 inference
  sps.codedWidth = widthInMacroblocks * 16;
  // Example: 120 macroblocks by 68 map units, frame-only, gives 1920x1088.
  sps.codedHeight = heightInMapUnits * 16 * (frameMacroblocksOnly ? 1 : 2);

  std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (reader.flag()) {
    cropLeft = reader.unsignedGolomb();
    cropRight = reader.unsignedGolomb();
    cropTop = reader.unsignedGolomb();
    cropBottom = reader.unsignedGolomb();
  }
  // One check covers every read above, since a failed reader is only tested here.
  if (reader.failed()) return std::nullopt;

  // Crop offsets count chroma samples (and field pairs when frames may be coded as fields).
  const bool monochromeOrSeparate = chromaFormat == 0 || sps.separateColourPlanes;
  // 4:2:0 and 4:2:2 crop in pairs of columns; monochrome, separate planes and 4:4:4 crop single
  // columns.
  const std::uint64_t cropUnitX = monochromeOrSeparate || chromaFormat == 3 ? 1 : 2;
  const std::uint64_t cropUnitY =
      (monochromeOrSeparate || chromaFormat != 1 ? 1 : 2) * (frameMacroblocksOnly ? 1 : 2);
  // Example: 4:2:0, frame-only, crop bottom 4 gives cropY = 2 * 4 = 8, so 1088 shows as 1080.
  const std::uint64_t cropX = cropUnitX * (cropLeft + cropRight);
  const std::uint64_t cropY = cropUnitY * (cropTop + cropBottom);
  // A crop that leaves nothing is not honoured by decoders; the coded size is what is shown.
  sps.width = cropX < sps.codedWidth ? sps.codedWidth - cropX : sps.codedWidth;
  sps.height = cropY < sps.codedHeight ? sps.codedHeight - cropY : sps.codedHeight;
  return sps;
}

}  // namespace orvessa
