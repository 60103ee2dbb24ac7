/*
 * Reads an Annex-B H.264 file in 64 KiB blocks and feeds them to libavcodec's H.264 parser, which
 * hands back the bytes of one whole access unit once it sees the next one begin. Those bytes are
 * then split at their start codes into NAL units. `open` checks for a start code before building
 * the parser, and `rewind` (which `open` also calls) puts the file, the block and a fresh parser
 * back at the start. `next` loops over three steps: refill the block, feed the parser, and once
 * the file is spent, flush the parser with an empty input.
 */
#include "teacher/AnnexBReader.h"

#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace orvessa {

namespace {

constexpr std::size_t readBlockSize = 64 * 1024;

// `size` is how many bytes were actually read, so a file shorter than a start code fails instead
// of being matched on bytes it does not have.
bool startsWithStartCode(const std::uint8_t* data, std::size_t size) {
  if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
  return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

}  // namespace

struct AnnexBReader::Impl {
  std::ifstream file;
  AVCodecParserContext* parser = nullptr;
  AVCodecContext* context = nullptr;
  // The parser reads a little past its input, as the decoder does: the block keeps that padding.
  Bytes block = Bytes(readBlockSize + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::size_t blockLength = 0;
  std::size_t blockPosition = 0;
  bool endOfFile = false;
  bool flushed = false;

  ~Impl() { closeParser(); }

  bool openParser() {
    parser = av_parser_init(AV_CODEC_ID_H264);
    context = avcodec_alloc_context3(nullptr);
    return parser != nullptr && context != nullptr;
  }
  void closeParser() {
    if (parser) av_parser_close(parser);
    if (context) avcodec_free_context(&context);
    parser = nullptr;
  }

  // A read shorter than a block marks the end of the file, so later calls flush the parser instead
  // of reading again.
  bool refill() {
    file.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(readBlockSize));
    blockLength = static_cast<std::size_t>(file.gcount());
    blockPosition = 0;
    if (blockLength < readBlockSize) endOfFile = true;
    return blockLength > 0;
  }
};

AnnexBReader::AnnexBReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnnexBReader::~AnnexBReader() = default;

std::unique_ptr<AnnexBReader> AnnexBReader::open(const std::filesystem::path& path,
                                                 std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->file.open(path, std::ios::binary);
  if (!impl->file) {
    error = "cannot open " + path.string();
    return nullptr;
  }
  std::uint8_t head[4] = {};
  impl->file.read(reinterpret_cast<char*>(head), sizeof head);
  if (!startsWithStartCode(head, static_cast<std::size_t>(impl->file.gcount()))) {
    error = path.string() +
            " is not an H.264 elementary stream in Annex-B form (write one with ffmpeg -f h264)";
    return nullptr;
  }
  // The parser only finds where pictures end; its remarks about the stream's content (a picture
  // before its parameter sets, say) would read like errors of the tool.
  av_log_set_level(AV_LOG_FATAL);
  if (!impl->openParser()) {
    error = "libavcodec has no H.264 parser";
    return nullptr;
  }
  std::unique_ptr<AnnexBReader> reader(new AnnexBReader(std::move(impl)));
  // The header check consumed four bytes and may have hit end of file; rewinding clears that state
  // and seeks back, so the parser also sees the first start code.
  reader->rewind();
  return reader;
}

void AnnexBReader::rewind() {
  auto& s = *impl_;
  s.file.clear();
  s.file.seekg(0);
  // A fresh parser: the old one may hold the tail of the previous pass.
  s.closeParser();
  s.openParser();
  s.blockLength = 0;
  s.blockPosition = 0;
  s.endOfFile = false;
  s.flushed = false;
}

std::optional<H264AccessUnit> AnnexBReader::next() {
  auto& s = *impl_;
  while (!s.flushed) {
    std::uint8_t* out = nullptr;
    int outSize = 0;
    // The block is used up but the file is not: read more and loop, even when the read brings
    // nothing, since `endOfFile` is then set.
    if (s.blockPosition == s.blockLength && !s.endOfFile) {
      s.refill();
      continue;
    }
    if (s.blockPosition == s.blockLength) {
      // End of the file: an empty input makes the parser hand over the last access unit.
      av_parser_parse2(s.parser, s.context, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE,
                       AV_NOPTS_VALUE, 0);
      if (outSize <= 0) {
        s.flushed = true;
        break;
      }
    } else {
      const int used = av_parser_parse2(
          s.parser, s.context, &out, &outSize, s.block.data() + s.blockPosition,
          static_cast<int>(s.blockLength - s.blockPosition), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      // A parser error ends the stream: `flushed` keeps every later call returning none until
      // `rewind`.
      if (used < 0) {
        s.flushed = true;
        break;
      }
      s.blockPosition += static_cast<std::size_t>(used);
    }
    // Output appears only when an access unit is complete; one that splits into no NAL units is
    // skipped and reading continues.
    if (outSize > 0) {
      auto unit = splitNALUnits(ByteView(out, static_cast<std::size_t>(outSize)));
      if (!unit.nalUnits.empty()) return unit;
    }
  }
  return std::nullopt;
}

H264AccessUnit AnnexBReader::splitNALUnits(ByteView data) {
  H264AccessUnit unit;
  const std::size_t n = data.size();
  auto startCodeAt = [&](std::size_t i) {
    return i + 3 <= n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
  };
  auto addUnit = [&](std::size_t begin, std::size_t end) {
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) unit.nalUnits.emplace_back(data.begin() + begin, data.begin() + end);
  };
  std::optional<std::size_t> nalStart;
  std::size_t i = 0;
  // Only three-byte start codes are matched. Example: 00 00 00 01 67 AA 00 00 00 01 68 BB matches
  // at index 1 and index 7. The unit 4..7 loses its trailing 00 to give {67 AA}, and the rest
  // gives {68 BB}.
  while (i < n) {
    if (startCodeAt(i)) {
      if (nalStart) addUnit(*nalStart, i);
      i += 3;
      nalStart = i;
    } else {
      ++i;
    }
  }
  if (nalStart) addUnit(*nalStart, n);
  return unit;
}

}  // namespace orvessa
