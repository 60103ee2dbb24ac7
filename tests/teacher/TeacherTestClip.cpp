/*
 * Builds H.264 test clips by running the ffmpeg command-line tool, and can rewrite a clip so that
 * its SPS NAL units carry no VUI. removeTimingInformation splits the stream into NAL units and
 * hands each SPS to spsWithoutVUI. That function strips the emulation-prevention bytes, walks the
 * SPS fields up to the VUI flag with BitReader, copies those bits, and appends a cleared flag and
 * a stop bit. It then puts the emulation-prevention bytes back. Only baseline SPS with picture
 * order count type 0 or 2 can be rewritten; anything else throws std::runtime_error.
 */
#include "TeacherTestClip.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "packets/Bytes.h"
#include "teacher/AnnexBReader.h"
#include "teacher/H264AccessUnit.h"

namespace orvessa::test {

namespace {

// An RBSP read bit by bit, most significant first, with the exp-Golomb codes of H.264.
class BitReader {
 public:
  explicit BitReader(const Bytes& bytes) : bytes_(bytes) {}
  // at() throws std::out_of_range past the last byte, so a truncated SPS fails with an exception
  // instead of reading beyond the buffer.
  unsigned bit() {
    const unsigned value = (bytes_.at(position_ / 8) >> (7 - position_ % 8)) & 1u;
    ++position_;
    return value;
  }
  unsigned bits(int count) {
    unsigned value = 0;
    while (count-- > 0) value = (value << 1) | bit();
    return value;
  }
  // Counts leading zero bits, then reads that many more bits: for 00101, zeros is 2 and bits(2) is
  // 1, so the value is 3 + 1 = 4.
  unsigned expGolomb() {
    int zeros = 0;
    while (bit() == 0) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }
  void skipExpGolomb(int count) {
    while (count-- > 0) expGolomb();
  }
  std::size_t position() const { return position_; }

 private:
  const Bytes& bytes_;
  std::size_t position_ = 0;
};

// The payload without the 0x03 bytes that keep start codes out of it, and with them again.
Bytes withoutEmulationPrevention(const Bytes& nal) {
  Bytes out;
  int zeros = 0;
  for (const std::uint8_t byte : nal) {
    // After two zero bytes a 3 is an inserted byte and is dropped; the count restarts, so 00 00 03
    // 00 comes out as 00 00 00.
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes withEmulationPrevention(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (const std::uint8_t byte : rbsp) {
    // Any byte from 0 to 3 after two zeros gets a 3 put before it, so 00 00 01 becomes 00 00 03
    // 01; the count restarts because the inserted byte ends the run.
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The SPS up to vui_parameters_present_flag, then that flag cleared and the stop bit.
Bytes spsWithoutVUI(const Bytes& sps) {
  const Bytes rbsp = withoutEmulationPrevention(sps);
  BitReader reader(rbsp);
  reader.bits(8);  // NAL header
  // Other profiles can carry fields that this walk does not skip, so they are refused rather than
  // misread.
  if (reader.bits(8) != 66) throw std::runtime_error("not a baseline-profile SPS");
  reader.bits(16);           // constraint flags, level_idc
  reader.skipExpGolomb(2);   // seq_parameter_set_id, log2_max_frame_num_minus4
  const unsigned pictureOrderCountType = reader.expGolomb();
  // Type 1 has a variable-length list of offsets that is not skipped here; type 0 adds one field;
  // type 2 adds none.
  if (pictureOrderCountType == 1) throw std::runtime_error("picture order count type 1");
  if (pictureOrderCountType == 0) reader.skipExpGolomb(1);
  reader.skipExpGolomb(1);   // max_num_ref_frames
  reader.bit();              // gaps_in_frame_num_value_allowed_flag
  reader.skipExpGolomb(2);   // picture width and height in macroblocks
  // mb_adaptive_frame_field_flag is present only when frame_mbs_only_flag is 0.
  if (reader.bit() == 0) reader.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  reader.bit();              // direct_8x8_inference_flag
  if (reader.bit() == 1) reader.skipExpGolomb(4);  // the frame cropping offsets

  // A second reader copies exactly the bits the first one passed, NAL header included, so
  // everything before the VUI flag is kept bit for bit.
  BitReader copy(rbsp);
  Bytes out;
  std::size_t written = 0;
  auto put = [&](unsigned bit) {
    // Each multiple of 8 starts a fresh zero byte, and bits are ORed in most significant first.
    if (written % 8 == 0) out.push_back(0);
    out.back() |= static_cast<std::uint8_t>(bit << (7 - written % 8));
    ++written;
  };
  for (std::size_t i = 0; i < reader.position(); ++i) put(copy.bit());
  put(0);  // vui_parameters_present_flag
  put(1);  // rbsp_stop_one_bit; the zero bits after it fill the byte
  return withEmulationPrevention(out);
}

}  // namespace

void encodeTeacherTestClip(const std::filesystem::path& file, int frames, int gop,
                           const std::string& rate, const std::string& bitstreamFilter) {
  // Setting keyint_min equal to gop and sc_threshold to 0 puts keyframes exactly every gop
  // pictures: with gop 5 they fall at pictures 0 and 5. The path is single-quoted for the shell.
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=" +
      rate + " -frames:v " + std::to_string(frames) +
      " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -g " + std::to_string(gop) +
      " -keyint_min " + std::to_string(gop) + " -sc_threshold 0 " +
      (bitstreamFilter.empty() ? "" : "-bsf:v " + bitstreamFilter + " ") + "-f h264 '" +
      file.string() + "'";
  const int status = std::system(command.c_str());
  // -1 means no shell could be started; otherwise a death by signal or a nonzero exit status also
  // throws.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg failed: " + command);
  }
}

void removeTimingInformation(const std::filesystem::path& clip) {
  std::ifstream in(clip, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The whole file is split as one unit's NAL list, and annexB() joins the units again with start
  // codes.
  H264AccessUnit rewritten = AnnexBReader::splitNALUnits(stream);
  for (auto& nal : rewritten.nalUnits) {
    // Only SPS units are replaced; every other NAL unit is written back unchanged.
    if (H264AccessUnit::nalType(nal) == H264AccessUnit::nalTypeSPS) nal = spsWithoutVUI(nal);
  }
  const Bytes out = rewritten.annexB();
  std::ofstream(clip, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

}  // namespace orvessa::test
