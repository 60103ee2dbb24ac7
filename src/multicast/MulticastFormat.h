#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// The cutting of a message into "FZMC" chunk and "FZFE" parity datagrams for the multicast ports
// (the frame and audio formats they carry live in packets/). Pure functions, callable from any
// thread; the sockets that send and receive these datagrams live in MulticastTransport, the
// rebuilding of cut messages in ChunkReassembler.
class MulticastFormat {
 public:
  static constexpr std::string_view chunkMagic = PacketMagic::multicastChunk;
  static constexpr std::string_view fecMagic = PacketMagic::multicastParity;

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

  // One datagram for the sender, in sending order. `pauseAfter` marks where a paced message
  // wants its pause of `pacingPauseMicros` before the next datagram goes out.
  struct OutgoingDatagram {
    Bytes bytes;
    bool pauseAfter = false;
  };

  // The datagrams that carry `message`: the message itself when it travels whole, else its chunk
  // and parity datagrams. A cut message takes `nextMessageID`, which then advances (wrapping from
  // 2^32 - 1 to 0); the caller holds its send lock around the call. Empty when the message cannot
  // be cut (empty, or longer than `maxCutMessageSize`): nothing is sent and the ID is not used.
  //
  // `wholeLimit` is the longest message that travels whole: `directSendLimit`, or less when each
  // datagram gets a trailer that must still fit one UDP payload of a 1500-byte link.
  static std::vector<OutgoingDatagram> cutIntoDatagrams(ByteView message,
                                                        std::uint32_t& nextMessageID,
                                                        std::size_t wholeLimit = directSendLimit);
  // Whether `message` travels as one unchanged datagram.
  static bool travelsWhole(ByteView message, std::size_t wholeLimit = directSendLimit);
  // Whether `datagram` looks like part of a teacher's stream: a chunk or parity datagram with its
  // whole header, or a frame or sound packet sent whole. Says nothing of its sender.
  static bool looksLikeStreamDatagram(ByteView datagram);

  // dst[0..n) ^= src[0..n): the parity arithmetic of both the sender and the reassembler.
  static void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

  MulticastFormat() = delete;
};

}  // namespace orvessa
