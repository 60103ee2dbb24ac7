#pragma once

// H.264 clips made by the ffmpeg tool, cut into the frame records the teacher sends: each access
// unit's NAL units behind 4-byte lengths (AVCC), with its keyframe flag and parameter sets.
// Header-only so the playback benchmark can use it as well as the tests.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "packets/Bytes.h"
#include "packets/H264FrameRecord.h"

namespace orvessa::test {

struct H264TestFrame {
  std::vector<Bytes> nalUnits;  // without start codes, in stream order
  bool key = false;

  static int nalType(const Bytes& nal) { return nal.empty() ? -1 : nal[0] & 0x1F; }
  std::optional<Bytes> firstOfType(int type) const {
    for (const auto& nal : nalUnits) {
      if (nalType(nal) == type) return nal;
    }
    return std::nullopt;
  }
  std::optional<Bytes> sps() const { return firstOfType(7); }
  std::optional<Bytes> pps() const { return firstOfType(8); }

  // The access unit as AVCC; the parameter sets stay in it only when asked for.
  Bytes avcc(bool keepParameterSets = false) const {
    Bytes out;
    for (const auto& nal : nalUnits) {
      const int type = nalType(nal);
      if (!keepParameterSets && (type == 7 || type == 8)) continue;
      const auto n = static_cast<std::uint32_t>(nal.size());
      out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
      out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
  }

  // The "FZHV" record as the teacher sends it: a keyframe carries its SPS and PPS in the header.
  Bytes record() const {
    const auto s = sps();
    const auto p = pps();
    return H264FrameRecord::pack(
        avcc(), key, s ? std::optional<ByteView>(*s) : std::nullopt,
        p ? std::optional<ByteView>(*p) : std::nullopt);
  }
  // A keyframe record whose header leaves the parameter sets out; they ride in the AVCC data.
  Bytes recordWithParameterSetsInData() const {
    return H264FrameRecord::pack(avcc(true), key, std::nullopt, std::nullopt);
  }
};

// Runs ffmpeg to encode `frameCount` frames of the lavfi source `source` as an H.264 elementary
// stream into `file`, with no B-frames and a keyframe every `gop` frames.
inline void encodeWithFFmpeg(const std::string& source, int frameCount, int gop,
                             const std::filesystem::path& file,
                             const std::string& extraOptions = "") {
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i '" + source + "' -frames:v " +
      std::to_string(frameCount) + " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g " +
      std::to_string(gop) + " -keyint_min " + std::to_string(gop) + " -sc_threshold 0 " +
      "-pix_fmt yuv420p " + extraOptions + " -f h264 '" + file.string() + "'";
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg failed: " + command);
  }
}

// One access unit of an Annex-B stream as a frame: its NAL units without their start codes.
inline H264TestFrame frameFromAnnexB(const std::uint8_t* data, std::size_t n, bool key) {
  H264TestFrame frame;
  frame.key = key;
  auto startCodeAt = [&](std::size_t at) {
    return at + 3 <= n && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
  };
  std::optional<std::size_t> nalStart;
  std::size_t i = 0;
  while (i < n) {
    if (!startCodeAt(i)) {
      ++i;
      continue;
    }
    if (nalStart) {
      std::size_t end = i;
      while (end > *nalStart && data[end - 1] == 0) --end;  // a 4-byte start code's zero
      frame.nalUnits.emplace_back(data + *nalStart, data + end);
    }
    i += 3;
    nalStart = i;
  }
  if (nalStart && *nalStart < n) frame.nalUnits.emplace_back(data + *nalStart, data + n);
  return frame;
}

// Cuts an Annex-B stream, given in pieces of any size, into access units with libavcodec's H.264
// parser.
class AnnexBAccessUnitReader {
 public:
  AnnexBAccessUnitReader()
      : parser_(av_parser_init(AV_CODEC_ID_H264)), context_(avcodec_alloc_context3(nullptr)) {}
  ~AnnexBAccessUnitReader() {
    av_parser_close(parser_);
    avcodec_free_context(&context_);
  }
  AnnexBAccessUnitReader(const AnnexBAccessUnitReader&) = delete;
  AnnexBAccessUnitReader& operator=(const AnnexBAccessUnitReader&) = delete;

  // Calls `onFrame` with every access unit completed by `piece`; an empty piece ends the stream.
  template <typename OnFrame>
  void feed(const std::uint8_t* piece, std::size_t size, OnFrame&& onFrame) {
    // The parser reads past its input like the decoder does.
    padded_.assign(piece, piece + size);
    padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const std::uint8_t* input = padded_.data();
    int remaining = static_cast<int>(size);
    while (true) {
      std::uint8_t* out = nullptr;
      int outSize = 0;
      const int used = av_parser_parse2(parser_, context_, &out, &outSize, input, remaining,
                                        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (outSize > 0) {
        onFrame(frameFromAnnexB(out, static_cast<std::size_t>(outSize), parser_->key_frame == 1));
      }
      input += used;
      remaining -= used;
      if (size == 0 ? outSize == 0 : remaining == 0) break;
    }
  }

 private:
  AVCodecParserContext* parser_;
  AVCodecContext* context_;
  Bytes padded_;
};

inline std::vector<H264TestFrame> splitAccessUnits(const Bytes& stream) {
  std::vector<H264TestFrame> frames;
  AnnexBAccessUnitReader reader;
  auto keep = [&](H264TestFrame frame) { frames.push_back(std::move(frame)); };
  reader.feed(stream.data(), stream.size(), keep);
  reader.feed(nullptr, 0, keep);
  return frames;
}

inline std::vector<H264TestFrame> makeH264TestClip(const std::string& source, int frameCount,
                                                   int gop, const std::filesystem::path& file,
                                                   const std::string& extraOptions = "") {
  encodeWithFFmpeg(source, frameCount, gop, file, extraOptions);
  std::ifstream in(file, std::ios::binary);
  Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return splitAccessUnits(stream);
}

// Two solid halves side by side, `left` and `right` (ffmpeg colour names or 0xRRGGBB).
inline std::string twoColourSource(const std::string& left, const std::string& right, int width,
                                   int height) {
  const std::string size = std::to_string(width / 2) + "x" + std::to_string(height);
  return "color=c=" + left + ":s=" + size + ":r=30[a];color=c=" + right + ":s=" + size +
         ":r=30[b];[a][b]hstack[out0]";
}

}  // namespace orvessa::test
