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

#include "multicast/MulticastFormat.h"
#include "packets/Bytes.h"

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
    return MulticastFormat::packH264Frame(
        avcc(), key, s ? std::optional<ByteView>(*s) : std::nullopt,
        p ? std::optional<ByteView>(*p) : std::nullopt);
  }
  // A keyframe record whose header leaves the parameter sets out; they ride in the AVCC data.
  Bytes recordWithParameterSetsInData() const {
    return MulticastFormat::packH264Frame(avcc(true), key, std::nullopt, std::nullopt);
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

// Cuts an Annex-B stream into access units with libavcodec's H.264 parser.
inline std::vector<H264TestFrame> splitAccessUnits(const Bytes& stream) {
  std::vector<H264TestFrame> frames;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  // The parser reads past its input like the decoder does.
  Bytes padded = stream;
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

  auto addUnit = [&](const std::uint8_t* data, int size, bool key) {
    H264TestFrame frame;
    frame.key = key;
    std::size_t i = 0;
    const auto n = static_cast<std::size_t>(size);
    auto startCodeAt = [&](std::size_t at) {
      return at + 3 <= n && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
    };
    std::optional<std::size_t> nalStart;
    while (i < n) {
      if (startCodeAt(i)) {
        if (nalStart) {
          std::size_t end = i;
          while (end > *nalStart && data[end - 1] == 0) --end;  // a 4-byte start code's zero
          frame.nalUnits.emplace_back(data + *nalStart, data + end);
        }
        i += 3;
        nalStart = i;
      } else {
        ++i;
      }
    }
    if (nalStart && *nalStart < n) frame.nalUnits.emplace_back(data + *nalStart, data + n);
    frames.push_back(std::move(frame));
  };

  const std::uint8_t* input = padded.data();
  int remaining = static_cast<int>(stream.size());
  while (true) {
    std::uint8_t* out = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(parser, context, &out, &outSize, input, remaining,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (outSize > 0) addUnit(out, outSize, parser->key_frame == 1);
    if (remaining == 0 && outSize == 0) break;
    input += used;
    remaining -= used;
  }
  av_parser_close(parser);
  avcodec_free_context(&context);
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
