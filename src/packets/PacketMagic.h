#pragma once

#include <string_view>

namespace orvessa {

// The four bytes that open every media message and datagram, each written once here. A link or
// a multicast port tells its messages apart by these alone, so two formats must never share one.
struct PacketMagic {
  // The video frame record: one H.264 frame with its parameter sets.
  static constexpr std::string_view h264Frame = "FZHV";
  // A frame record sent on a peer link without tier information.
  static constexpr std::string_view linkFrame = "FZFR";
  // A frame record wrapped with its stream tier, sequence and timestamp.
  static constexpr std::string_view tieredFrame = "FZT2";
  // Raw PCM with its format header.
  static constexpr std::string_view rawAudio = "FZAU";
  static constexpr std::string_view soundCast = "FZS2";
  static constexpr std::string_view airPlayAudio = "APAU";
  static constexpr std::string_view multiDisplayFrame = "APVD";
  // The multicast datagrams: a chunk of a cut message, its parity, and the probe.
  static constexpr std::string_view multicastChunk = "FZMC";
  static constexpr std::string_view multicastParity = "FZFE";
  static constexpr std::string_view multicastProbe = "FZMP";
  // The last four bytes of a multicast datagram that carries a stream tag after its own bytes.
  static constexpr std::string_view multicastTagTrailer = "FZTG";
  // The greeting both ends of the service's local channel to its session agent send first.
  static constexpr std::string_view agentGreeting = "ORVA";
  // A message between the service and its session agent that is not a classroom command (the
  // lock's state, a settings request, a session action). Only the local channel takes it: a
  // network link has no handler for it and drops it.
  static constexpr std::string_view agentControl = "ORVC";

  PacketMagic() = delete;
};

}  // namespace orvessa
