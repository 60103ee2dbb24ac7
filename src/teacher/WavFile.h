#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "packets/AudioFormatInfo.h"
#include "packets/Bytes.h"

namespace orvessa {

// A WAV file's sound as the teacher sends it: interleaved PCM, 16-bit integer or 32-bit float
// (the two sample formats every student plays), plain or in the extensible header. Other sample
// formats are refused with a reason rather than sent as noise or silence.
struct WavFile {
  AudioFormatInfo format;
  Bytes pcm;  // whole frames only

  // None, with `error` saying why, for anything that is not such a file.
  static std::optional<WavFile> parse(ByteView file, std::string& error);
  static std::optional<WavFile> read(const std::filesystem::path& path, std::string& error);

  std::size_t bytesPerFrame() const;
  // Frames in one chunk of `duration` (at least one).
  std::size_t framesPerChunk(std::chrono::microseconds duration) const;
  double durationSeconds() const;
};

}  // namespace orvessa
