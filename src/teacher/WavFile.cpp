/*
 * Parses a WAV file into its audio format and raw sample bytes. `parse` walks the RIFF chunks
 * until it has both "fmt " and "data", checks that the samples are 16-bit integer or 32-bit float
 * PCM with a matching block size, and keeps only whole frames of the data. `read` loads the whole
 * file and hands it to `parse`. The remaining methods derive sizes and times from `format` and
 * `pcm`.
 */
#include "teacher/WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvessa {

namespace {

constexpr std::uint16_t formatPCM = 1;
constexpr std::uint16_t formatIEEEFloat = 3;
constexpr std::uint16_t formatExtensible = 0xFFFE;
constexpr std::size_t riffHeaderSize = 12;
constexpr std::size_t chunkHeaderSize = 8;
constexpr std::size_t basicFormatSize = 16;
constexpr std::size_t extensibleFormatSize = 40;
// The extensible header's sub-format GUID begins with the plain format tag.
constexpr std::size_t subFormatOffset = 24;

// Little-endian reads; the caller must already know that `at` plus the width lies inside `data`.
std::uint16_t u16le(ByteView data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}
std::uint32_t u32le(ByteView data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
         (static_cast<std::uint32_t>(data[at + 2]) << 16) |
         (static_cast<std::uint32_t>(data[at + 3]) << 24);
}
// Checks the length first, so a tag test past the end is simply false.
bool hasTag(ByteView data, std::size_t at, const char* tag) {
  return data.size() >= at + 4 && std::memcmp(data.data() + at, tag, 4) == 0;
}

}  // namespace

// On failure `error` gets the reason and the result is empty; on success `error` is left as it
// was.
std::optional<WavFile> WavFile::parse(ByteView file, std::string& error) {
  auto failure = [&](std::string reason) -> std::optional<WavFile> {
    error = std::move(reason);
    return std::nullopt;
  };
  if (file.size() < riffHeaderSize || !hasTag(file, 0, "RIFF") || !hasTag(file, 8, "WAVE")) {
    return failure("not a WAV file (no RIFF/WAVE header)");
  }
  std::optional<ByteView> fmt;
  std::optional<ByteView> data;
  std::size_t at = riffHeaderSize;
  // The walk stops once both chunks are found, so any chunks after them are never read.
  while (at + chunkHeaderSize <= file.size() && !(fmt && data)) {
    const std::size_t declared = u32le(file, at + 4);
    const std::size_t bodyStart = at + chunkHeaderSize;
    // A data chunk whose size runs past the end (a recording that was never finished, or a
    // streamed file with size 0xFFFFFFFF) keeps what is there.
    const std::size_t size = std::min(declared, file.size() - bodyStart);
    const ByteView body = file.subspan(bodyStart, size);
    if (hasTag(file, at, "fmt ")) fmt = body;
    if (hasTag(file, at, "data")) data = body;
    // Chunks are padded to an even length.
    at = bodyStart + size + (size % 2);
  }
  if (!fmt || fmt->size() < basicFormatSize) return failure("WAV file has no valid fmt chunk");
  if (!data) return failure("WAV file has no data chunk");

  std::uint16_t tag = u16le(*fmt, 0);
  const std::uint16_t channels = u16le(*fmt, 2);
  const std::uint32_t sampleRate = u32le(*fmt, 4);
  const std::uint16_t blockAlign = u16le(*fmt, 12);
  const std::uint16_t bits = u16le(*fmt, 14);
  // For the extensible layout, the real format is the tag at the start of the sub-format GUID.
  if (tag == formatExtensible) {
    if (fmt->size() < extensibleFormatSize) return failure("WAV file has a truncated fmt chunk");
    tag = u16le(*fmt, subFormatOffset);
  }
  if (channels == 0 || channels > 255 || sampleRate == 0) {
    return failure("WAV file has " + std::to_string(channels) + " channels at " +
                   std::to_string(sampleRate) + " Hz");
  }
  const bool isInt16 = tag == formatPCM && bits == 16;
  const bool isFloat32 = tag == formatIEEEFloat && bits == 32;
  if (!isInt16 && !isFloat32) {
    const std::string kind = tag == formatPCM         ? "integer PCM"
                             : tag == formatIEEEFloat ? "float"
                                                      : "format " + std::to_string(tag);
    return failure("unsupported WAV sample format: " + std::to_string(bits) + "-bit " + kind +
                   " (use 16-bit integer or 32-bit float PCM)");
  }
  // Example: stereo 16-bit gives 2 × 2 = 4 bytes, and `blockAlign` must then be 4.
  const std::size_t frameSize = static_cast<std::size_t>(channels) * (bits / 8);
  if (blockAlign != frameSize) {
    return failure("WAV file's block size " + std::to_string(blockAlign) + " does not match " +
                   std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
  }

  WavFile wav;
  wav.format = AudioFormatInfo{static_cast<double>(sampleRate), channels,
                               static_cast<std::uint8_t>(bits), isFloat32, true};
  // A trailing partial frame is dropped: 10 data bytes with 4-byte frames keep 8.
  const std::size_t wholeFrames = data->size() / frameSize * frameSize;
  wav.pcm.assign(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(wholeFrames));
  return wav;
}

// The whole file is read into memory before parsing, and parse errors are prefixed with the path.
std::optional<WavFile> WavFile::read(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return std::nullopt;
  }
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto wav = parse(bytes, error);
  if (!wav) error = path.string() + ": " + error;
  return wav;
}

std::size_t WavFile::bytesPerFrame() const {
  return static_cast<std::size_t>(format.channels) * (format.bits / 8);
}

// Example: 48000 Hz over 20000 µs rounds to 960 frames. Very short durations still give at least
// one frame.
std::size_t WavFile::framesPerChunk(std::chrono::microseconds duration) const {
  const auto frames = std::llround(format.sampleRate * static_cast<double>(duration.count()) / 1e6);
  return frames < 1 ? 1 : static_cast<std::size_t>(frames);
}

double WavFile::durationSeconds() const {
  const std::size_t frameSize = bytesPerFrame();
  if (frameSize == 0 || format.sampleRate <= 0) return 0;
  // Counts whole frames only, and returns 0 when the frame size or the rate is zero.
  return static_cast<double>(pcm.size() / frameSize) / format.sampleRate;
}

}  // namespace orvessa
