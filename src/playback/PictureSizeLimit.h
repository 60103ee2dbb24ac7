#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packets/Bytes.h"
#include "playback/H264SequenceParameterSet.h"

namespace orvessa {

class PreferenceStore;

// The largest picture the student decodes. A keyframe of a megabyte can declare 16240×16240
// pictures, and the decoder would allocate gigabytes for it before it found the slices empty;
// nothing a stranger sends may cost that. The default covers a 4K teacher screen; a school with
// larger screens raises it with the preference "orvessa.video.maxPictureSize" ("WIDTHxHEIGHT").
// Compared by area: a portrait screen of the same size passes.
struct PictureSizeLimit {
  static constexpr std::uint32_t defaultMaxWidth = 4096;
  static constexpr std::uint32_t defaultMaxHeight = 2304;
  // Either side of a configured limit, at most: 32768 × 32768 is already beyond any screen.
  static constexpr std::uint32_t largestSide = 32768;

  std::uint32_t maxWidth = defaultMaxWidth;
  std::uint32_t maxHeight = defaultMaxHeight;

  // "4096x2304" (also with "×" or "X", blanks around); nothing for anything else.
  static std::optional<PictureSizeLimit> parse(std::string_view text);
  // The preference's limit; the default when it is absent or unreadable (which is logged).
  static PictureSizeLimit fromPreferences(const PreferenceStore* preferences);

  // Pixels of the largest coded picture allowed: decoders work in whole 16×16 macroblocks, so a
  // 1920×1080 limit admits the 1920×1088 a 1080p stream is coded in.
  std::uint64_t maxCodedPixels() const;
  bool allows(const H264SequenceParameterSet& sps) const;
  std::string text() const;

  // The first sequence parameter set of a keyframe that this limit refuses: the one in its frame
  // record, then every one among its NAL units (AVCC, or Annex-B when the frame is written so),
  // since the decoder would take either. Nothing when every SPS it finds is allowed or unreadable.
  std::optional<H264SequenceParameterSet> firstRefusedSPS(std::optional<ByteView> recordSPS,
                                                          ByteView payload) const;
};

}  // namespace orvessa
