/*
 * Tests WavFile::parse on RIFF/WAVE images built in memory. le16, le32 and tag write little-endian
 * fields and four-character codes. fmtChunk turns a Format into a format chunk, chunk wraps any
 * body with its size and pad byte, and riff puts the chunks under the file header. The tests check
 * the parsed format and PCM bytes, frame and chunk sizing, a data chunk longer than the file, and
 * the reason given for each refused file.
 */
#include "teacher/WavFile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "packets/ByteTestHelpers.h"

namespace {

using namespace std::chrono_literals;
using orvessa::Bytes;
using orvessa::WavFile;
using orvessa::test::concat;
using orvessa::test::countingBytes;

// Only the low 16 bits are written, low byte first; higher bits are dropped.
void le16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void le32(Bytes& out, std::uint32_t value) {
  // Writes the low half first, so 48000 (0x0000BB80) becomes 80 BB 00 00.
  le16(out, value & 0xFFFF);
  le16(out, value >> 16);
}
// Exactly four characters, with no terminator.
void tag(Bytes& out, const char* text) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text[i]));
}

struct Format {
  std::uint16_t tag = 1;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  // When set, the written tag becomes the extensible marker and this value goes into the
  // sub-format instead.
  std::optional<std::uint16_t> extensibleSubFormat;  // the extensible header around `tag`
  // Overrides the derived block size, so that an inconsistent header can be written.
  std::optional<std::uint16_t> blockAlign;
};

Bytes fmtChunk(const Format& f) {
  Bytes body;
  // The derived block size is channels * bits / 8: 2 * 16 / 8 = 4 for the defaults.
  const std::uint16_t align = f.blockAlign.value_or(static_cast<std::uint16_t>(f.channels * f.bits / 8));
  le16(body, f.extensibleSubFormat ? 0xFFFE : f.tag);
  le16(body, f.channels);
  le32(body, f.rate);
  // Byte rate is rate * block size: 48000 * 4 = 192000.
  le32(body, f.rate * align);
  le16(body, align);
  le16(body, f.bits);
  if (f.extensibleSubFormat) {
    // 22 counts the bytes that follow: 2 + 4 + 2 + 14.
    le16(body, 22);
    le16(body, f.bits);
    le32(body, 3);
    // The format code fills the first two bytes of the sub-format, and the fixed 14-byte tail
    // completes it.
    le16(body, *f.extensibleSubFormat);
    const std::uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                       0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), guidTail, guidTail + 14);
  }
  Bytes chunk;
  tag(chunk, "fmt ");
  le32(chunk, static_cast<std::uint32_t>(body.size()));
  return concat(chunk, body);
}

Bytes chunk(const char* name, const Bytes& body, std::optional<std::uint32_t> declared = {}) {
  Bytes out;
  tag(out, name);
  le32(out, declared.value_or(static_cast<std::uint32_t>(body.size())));
  out = concat(out, body);
  // An odd body gets a pad byte that is not counted in its size. With a declared size the pad is
  // left out, so the chunk ends exactly where the file does.
  if (body.size() % 2 == 1 && !declared) out.push_back(0);
  return out;
}

Bytes riff(const Bytes& chunks) {
  Bytes out;
  tag(out, "RIFF");
  // The RIFF size covers "WAVE" plus the chunks, hence the added 4.
  le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
  tag(out, "WAVE");
  return concat(out, chunks);
}

TEST(WavFileTest, SixteenBitPCMIsReadWithItsFormatAndTenMillisecondChunks) {
  // 48000 * 4 / 10 = 19200 bytes, which is 4800 frames of 4 bytes.
  const Bytes pcm = countingBytes(48000 * 4 / 10);  // 0.1 s of stereo 16-bit
  // A chunk the reader does not know (and an odd length with its pad byte) comes first.
  const Bytes file = riff(concat(concat(chunk("LIST", countingBytes(3)), fmtChunk({})),
                                 chunk("data", pcm)));
  std::string error;
  const auto wav = WavFile::parse(file, error);
  ASSERT_TRUE(wav) << error;
  EXPECT_EQ(wav->format, (orvessa::AudioFormatInfo{48000, 2, 16, false, true}));
  EXPECT_EQ(wav->pcm, pcm);
  EXPECT_EQ(wav->bytesPerFrame(), 4u);
  // 10 ms at 48000 Hz is 480 frames.
  EXPECT_EQ(wav->framesPerChunk(10ms), 480u);
  EXPECT_DOUBLE_EQ(wav->durationSeconds(), 0.1);
}

TEST(WavFileTest, FloatSamplesAreReadPlainAndInTheExtensibleHeader) {
  // 441 * 4 = 1764 bytes: 441 frames of one 32-bit sample.
  const Bytes pcm = countingBytes(441 * 4);  // 10 ms of mono float at 44.1 kHz
  // The second format writes tag 0 with sub-format 3, so the float code can come only from the
  // extensible header.
  for (const Format format : {Format{3, 1, 44100, 32, std::nullopt, std::nullopt},
                              Format{0, 1, 44100, 32, std::uint16_t{3}, std::nullopt}}) {
    std::string error;
    const auto wav = WavFile::parse(riff(concat(fmtChunk(format), chunk("data", pcm))), error);
    ASSERT_TRUE(wav) << error;
    EXPECT_EQ(wav->format, (orvessa::AudioFormatInfo{44100, 1, 32, true, true}));
    EXPECT_EQ(wav->pcm, pcm);
    EXPECT_EQ(wav->framesPerChunk(10ms), 441u);
  }
}

TEST(WavFileTest, ADataChunkRunningPastTheEndKeepsTheWholeFramesThatAreThere) {
  // A recording that was never finished: the data size says more than the file holds.
  const Bytes file = riff(concat(fmtChunk({}), chunk("data", countingBytes(10), 0xFFFFFFFF)));
  std::string error;
  const auto wav = WavFile::parse(file, error);
  ASSERT_TRUE(wav) << error;
  EXPECT_EQ(wav->pcm, countingBytes(8));
}

TEST(WavFileTest, BadOrUnsupportedFilesAreRefusedWithAReason) {
  const Bytes data = chunk("data", countingBytes(16));
  struct Case {
    const char* name;
    Bytes file;
    const char* reason;
  };
  Bytes notRiff = riff(concat(fmtChunk({}), data));
  // Only the first four bytes change, so the magic is the file's only fault.
  std::memcpy(notRiff.data(), "RIFX", 4);
  // The short fmt chunk holds 8 bytes where fmtChunk writes 16, and the block-size case declares 3
  // where 2 channels of 16 bits give 4.
  const Case cases[] = {
      {"too short", Bytes{'R', 'I', 'F', 'F'}, "not a WAV file"},
      {"not RIFF", notRiff, "not a WAV file"},
      {"no fmt chunk", riff(data), "no valid fmt chunk"},
      {"short fmt chunk", riff(concat(chunk("fmt ", countingBytes(8)), data)), "no valid fmt chunk"},
      {"no data chunk", riff(fmtChunk({})), "no data chunk"},
      {"24-bit integer", riff(concat(fmtChunk({1, 2, 48000, 24, std::nullopt, std::nullopt}), data)), "24-bit integer PCM"},
      {"8-bit integer", riff(concat(fmtChunk({1, 1, 8000, 8, std::nullopt, std::nullopt}), data)), "8-bit integer PCM"},
      {"64-bit float", riff(concat(fmtChunk({3, 2, 48000, 64, std::nullopt, std::nullopt}), data)), "64-bit float"},
      {"A-law", riff(concat(fmtChunk({6, 1, 8000, 8, std::nullopt, std::nullopt}), data)), "format 6"},
      {"no channels", riff(concat(fmtChunk({1, 0, 48000, 16, std::nullopt, std::nullopt}), data)), "0 channels"},
      {"block size", riff(concat(fmtChunk({1, 2, 48000, 16, std::nullopt, 3}), data)),
       "block size 3"},
  };
  for (const auto& c : cases) {
    std::string error;
    // Each case must fail, and its error text must contain the expected reason.
    EXPECT_FALSE(WavFile::parse(c.file, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
