#include "teacher/OwnPictureChecksums.h"

#include "packets/H264FrameRecord.h"
#include "playback/LibavcodecH264Decoder.h"
#include "playback/PictureChecksum.h"

namespace orvessa {

OwnPictureChecksums::OwnPictureChecksums() {
  LibavcodecH264Decoder::Options options;
  options.sliceThreads = 1;
  options.allowHardware = false;
  decoder_ = std::make_unique<LibavcodecH264Decoder>(options);
  decoder_->start([this](const DecodedPicture& picture) {
    decoded_ = true;
    lastChecksum_ = PictureChecksum::of(picture);
  });
}

OwnPictureChecksums::~OwnPictureChecksums() { decoder_->stop(); }

std::optional<std::uint64_t> OwnPictureChecksums::of(const VideoFrameRecord& record) {
  const auto header = H264FrameRecord::readHeader(record.fzhv);
  if (!header || header->payloadStart >= record.fzhv.size()) return std::nullopt;
  decoded_ = false;
  lastChecksum_.reset();
  decoder_->decode(ByteView(record.fzhv).subspan(header->payloadStart), header->key, header->sps,
                   header->pps);
  // The decoder gives the picture inside `decode`, or none (a broken record, reported as an
  // error there): no picture, no checksum.
  return decoded_ ? lastChecksum_ : std::nullopt;
}

}  // namespace orvessa
