#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "packets/AirPlayAudioPacket.h"
#include "packets/AudioFormatInfo.h"
#include "packets/Bytes.h"

namespace orvessa {

// The formats of the multicast ports and of the video frame record they carry: the "FZHV" frame,
// the "FZAU" audio packet, H.264 parameter-set extraction, and the cutting of a message into
// "FZMC" chunk and "FZFE" parity datagrams. Pure functions, callable from any thread; the sockets
// that send and receive these datagrams live in MulticastTransport, the rebuilding of cut messages
// in ChunkReassembler.
class MulticastFormat {
 public:
  static constexpr std::string_view videoMagic = "FZHV";
  static constexpr std::string_view chunkMagic = "FZMC";
  static constexpr std::string_view fecMagic = "FZFE";
  static constexpr std::string_view probeMagic = "FZMP";
  static constexpr std::string_view audioMagic = "FZAU";
  // The tiered relay wrapper around an "FZHV" frame; it counts as video when cutting.
  static constexpr std::string_view tieredVideoMagic = "FZT2";

  static constexpr std::size_t videoHeaderSize = 9;
  static constexpr std::size_t audioHeaderSize = 14;
  static constexpr std::size_t chunkHeaderSize = 12;
  static constexpr std::size_t fecHeaderSize = 16;
  static constexpr std::size_t fecGroupSize = 8;
  static constexpr std::size_t maxChunkPayload = 1360;
  static constexpr std::size_t directSendLimit = 1472;
  // The chunk count is a 16-bit field, so no message longer than 65,535 full chunks can be cut.
  static constexpr std::size_t maxCutMessageSize = maxChunkPayload * 65535;  // 89,127,600
  // Messages cut into more chunks than this are sent but never rebuilt by a receiver.
  static constexpr std::size_t maxReassembledChunks = 4096;
  // Messages of at least this many chunks are paced: a short pause after every eighth chunk.
  static constexpr std::size_t minPacedChunks = 17;
  static constexpr std::uint32_t pacingPauseMicros = 40;

  struct H264Frame {
    Bytes annexB;  // the frame's NAL units exactly as carried (AVCC layout; nothing is converted)
    bool key = false;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    bool operator==(const H264Frame&) const = default;
  };

  // The header of an "FZHV" frame as read: a parameter set whose length is 0 or runs past the
  // end is absent, and then the payload starts where it would have started.
  struct H264FrameHeader {
    bool key = false;
    std::uint16_t spsLength = 0;
    std::uint16_t ppsLength = 0;
    std::optional<ByteView> sps;
    std::optional<ByteView> pps;
    std::size_t payloadStart = 0;  // may equal the data length: no payload
  };

  struct ParameterSets {
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    bool operator==(const ParameterSets&) const = default;
  };

  struct Audio {
    Bytes pcm;
    AudioFormatInfo format;
    bool operator==(const Audio&) const = default;
  };

  // One datagram for the sender, in sending order. `pauseAfter` marks where a paced message
  // wants its pause of `pacingPauseMicros` before the next datagram goes out.
  struct OutgoingDatagram {
    Bytes bytes;
    bool pauseAfter = false;
  };

  static Bytes packH264Frame(ByteView data, bool key, std::optional<ByteView> sps,
                             std::optional<ByteView> pps);
  static std::optional<H264Frame> unpackH264Frame(ByteView data);
  // Nothing for data of 9 bytes or less, or without the "FZHV" magic.
  static std::optional<H264FrameHeader> readH264FrameHeader(ByteView data);

  static Bytes packAudio(ByteView pcm, const AudioFormatInfo& format);
  static std::optional<Audio> unpackAudio(ByteView data);

  static Bytes packAirPlayAudio(const AirPlayAudioPacket& packet) { return packet.pack(); }
  static std::optional<AirPlayAudioPacket> unpackAirPlayAudio(ByteView data) {
    return AirPlayAudioPacket::unpack(data);
  }

  static ParameterSets extractParameterSetsFromAnnexB(ByteView data);
  static ParameterSets extractParameterSetsFromAVCC(ByteView data);
  static bool isParameterSetNAL(ByteView nal);

  // The datagrams that carry `message`: the message itself when it travels whole, else its chunk
  // and parity datagrams. A cut message takes `nextMessageID`, which then advances (wrapping from
  // 2^32 - 1 to 0); the caller holds its send lock around the call. Empty when the message cannot
  // be cut (empty, or longer than `maxCutMessageSize`): nothing is sent and the ID is not used.
  static std::vector<OutgoingDatagram> cutIntoDatagrams(ByteView message,
                                                        std::uint32_t& nextMessageID);
  // Whether `message` travels as one unchanged datagram.
  static bool travelsWhole(ByteView message);

  // dst[0..n) ^= src[0..n): the parity arithmetic of both the sender and the reassembler.
  static void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

  MulticastFormat() = delete;
};

}  // namespace orvessa
