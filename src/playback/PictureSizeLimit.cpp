/*
 * Holds a maximum picture width and height read from text such as "1920x1080", taken from
 * preferences with a fallback to the default. It judges each SPS by coded pixels against the
 * limit's sides, each rounded up to whole macroblocks. `firstRefusedSPS` looks for a set over the
 * limit, first in the record's SPS and then among the SPS units of the frame payload.
 */
#include "playback/PictureSizeLimit.h"

#include <charconv>

#include "control/DiagLog.h"
#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "control/TextTrimming.h"
#include "packets/H264FrameRecord.h"

namespace orvessa {
namespace {

constexpr std::uint8_t spsNalType = 7;

// Trimmed decimal text that must be consumed whole. `from_chars` refuses signs and overflow, and
// zero or anything above `largestSide` is refused too.
std::optional<std::uint32_t> side(std::string_view text) {
  text = TextTrimming::trimmedWhitespaceAndNewlines(text);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value > PictureSizeLimit::largestSide) return std::nullopt;
  return value;
}

// Example: 1080 becomes 1088.
std::uint64_t roundUpToMacroblocks(std::uint64_t pixels) { return (pixels + 15) / 16 * 16; }

}  // namespace

std::optional<PictureSizeLimit> PictureSizeLimit::parse(std::string_view text) {
  // The first separator in this order that occurs splits the text. If its sides do not parse, the
  // other separators are not tried. "×" is more than one byte, hence `separator.size()`.
  for (const std::string_view separator : {"x", "X", "×"}) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) continue;
    const auto width = side(text.substr(0, at));
    const auto height = side(text.substr(at + separator.size()));
    if (!width || !height) return std::nullopt;
    return PictureSizeLimit{*width, *height};
  }
  return std::nullopt;
}

PictureSizeLimit PictureSizeLimit::fromPreferences(const PreferenceStore* preferences) {
  // With no store or no stored text, the default applies silently; unreadable text gives the
  // default and a log line.
  if (preferences == nullptr) return {};
  const auto text = preferences->readText(PreferenceKeys::maxPictureSize);
  if (!text) return {};
  if (auto limit = parse(*text)) return *limit;
  const PictureSizeLimit fallback;
  DiagLog::log("影像尺寸上限設定無法解讀（" + std::string(PreferenceKeys::maxPictureSize) +
               "），改用預設 " + fallback.text());
  return fallback;
}

std::uint64_t PictureSizeLimit::maxCodedPixels() const {
  // Example: 1920x1080 allows 1920 * 1088 = 2088960 coded pixels.
  return roundUpToMacroblocks(maxWidth) * roundUpToMacroblocks(maxHeight);
}

bool PictureSizeLimit::allows(const H264SequenceParameterSet& sps) const {
  // Both sides stay far below 2^32 (a 32-bit Golomb code times 32), so the product cannot wrap.
  return sps.codedWidth * sps.codedHeight <= maxCodedPixels();
}

std::string PictureSizeLimit::text() const {
  return std::to_string(maxWidth) + "x" + std::to_string(maxHeight);
}

std::optional<H264SequenceParameterSet> PictureSizeLimit::firstRefusedSPS(
    std::optional<ByteView> recordSPS, ByteView payload) const {
  const auto refused = [this](ByteView nal) -> std::optional<H264SequenceParameterSet> {
    auto sps = H264SequenceParameterSet::parse(nal);
    if (sps && !allows(*sps)) return sps;
    return std::nullopt;
  };
  if (recordSPS) {
    // The record's set is judged first; one that does not parse is passed over.
    if (auto sps = refused(*recordSPS)) return sps;
  }
  bool foundInAVCC = false;
  std::size_t offset = 0;
  // More than 4 bytes must remain, so every unit has at least its header byte. A zero or overlong
  // length ends the walk and leaves the rest of the payload unexamined.
  while (payload.size() - offset > 4) {
    const std::size_t length = (std::size_t{payload[offset]} << 24) |
                               (std::size_t{payload[offset + 1]} << 16) |
                               (std::size_t{payload[offset + 2]} << 8) | payload[offset + 3];
    offset += 4;
    if (length == 0 || length > payload.size() - offset) break;
    const auto unit = payload.subspan(offset, length);
    offset += length;
    if ((unit[0] & 0x1f) != spsNalType) continue;
    // A 4-byte Annex-B start code reads as a one-byte unit here; only a set that reads counts.
    const auto sps = H264SequenceParameterSet::parse(unit);
    if (!sps) continue;
    foundInAVCC = true;
    if (!allows(*sps)) return sps;
  }
  // The Annex-B scan runs only when no readable SPS turned up as AVCC, and only the first set it
  // returns is judged.
  if (!foundInAVCC) {
    const auto annexB = H264FrameRecord::extractParameterSetsFromAnnexB(payload);
    if (annexB.sps) return refused(*annexB.sps);
  }
  return std::nullopt;
}

}  // namespace orvessa
