#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "teacher/H264AccessUnit.h"

namespace orvessa {

// Reads an H.264 elementary stream in Annex-B form (start codes before every NAL unit, as
// `ffmpeg -f h264` writes it) one access unit at a time. libavcodec's H.264 parser finds where
// one coded picture ends and the next begins; the file is read in blocks, so a long clip never
// sits in memory whole. One thread at a time.
class AnnexBReader {
 public:
  // None, with `error` set, when the file cannot be read or does not begin with a start code.
  static std::unique_ptr<AnnexBReader> open(const std::filesystem::path& path, std::string& error);
  ~AnnexBReader();
  AnnexBReader(const AnnexBReader&) = delete;
  AnnexBReader& operator=(const AnnexBReader&) = delete;

  // The next access unit; none at the end of the stream (and after a read error).
  std::optional<H264AccessUnit> next();
  // Back to the first access unit.
  void rewind();

  // Splits one access unit's bytes at its start codes; the zero byte of a four-byte start code
  // (and any trailing zeros) is not part of the unit before it.
  static H264AccessUnit splitNALUnits(ByteView accessUnit);

 private:
  struct Impl;
  explicit AnnexBReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
