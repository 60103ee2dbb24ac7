#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

// Everything one peer link is set up with, decided when the link is created: later changes of
// the PIN or the TLS switch reach only links created afterwards. A plain value; the peer link
// applies it to its socket, its TLS stream and its WebSocket stream.
struct PeerLinkParameters {
  struct TCP {
    bool noDelay = true;
    bool keepAlive = true;
    // A silent peer is given up after about idle + count × interval = 11 seconds.
    std::chrono::seconds keepAliveIdle{5};
    std::chrono::seconds keepAliveInterval{2};
    int keepAliveCount = 3;
    // At most this many bytes wait unsent in the socket. The link counts a frame as delivered
    // once the socket took it, and the kernel would otherwise take up to 4 MB from a link whose
    // peer stopped reading: seconds of video, all of it stale by the time the peer reads again
    // and out of reach of the link's own rule of dropping inter frames and resuming on a
    // keyframe. 1 MiB still absorbs a reader's hiccup of a few hundred milliseconds at a
    // classroom stream's rate; much less made healthy readers lose frames in keyframe bursts.
    // A high-rate stream's keyframes are larger (1.5 MB at 37 Mbit/s) and need no more here: the
    // link itself holds the frames behind such a keyframe, where a newer keyframe still replaces
    // them, rather than the socket, where they would all reach a reader that stopped.
    int unsentBytesLimit = 1024 * 1024;
    // Bounds of the retransmission timeout, where the kernel lets a socket set them (Linux 6.15
    // and later; elsewhere the system's 200 ms floor and 120 s ceiling stay). A burst of loss on
    // classroom Wi-Fi makes the timeout double with every lost retransmission: from the system's
    // 200 ms floor it reaches 1.6 s within two seconds, and the picture then stays frozen that
    // long after the network came back, while the room's round trip is a few milliseconds. From
    // a lower floor the doublings start smaller, and the ceiling ends them at one second (the
    // least the kernel allows), so a link resumes within a fraction of a second of the loss
    // ending. Spurious retransmissions on a slow round trip cost a few packets, no more: the
    // kernel still takes the measured round trip and its variation as the timeout above them.
    std::chrono::microseconds retransmissionTimeoutFloor{50'000};
    std::chrono::milliseconds retransmissionTimeoutCeiling{1000};
  };

  // TLS 1.2 exactly, one pre-shared key, one cipher suite, no certificate: both ends hold the
  // same key because they share the classroom PIN.
  struct PreSharedKeyTLS {
    // Secret: the key derived from the PIN. Empty only if deriving it failed, in which case the
    // handshake must fail rather than fall back to plain TCP.
    std::vector<std::uint8_t> key;
    std::string identity;
    std::uint16_t cipherSuite = 0;
    // OpenSSL's name for `cipherSuite`.
    std::string cipherName;
  };

  struct WebSocket {
    int version = 13;
    bool answerPingsAutomatically = true;
    std::size_t maxMessageSize = 0;
    // Without data for half this time the peer is pinged; still silent at the end, it is
    // dropped (a peer stalled in the middle of a message is never caught by TCP keep-alive).
    std::chrono::milliseconds idleTimeout{20'000};
  };

  // Traffic class of the link's packets: latency-sensitive, like interactive video.
  enum class ServiceClass { interactiveVideo };

  TCP tcp;
  // None: plain TCP.
  std::optional<PreSharedKeyTLS> tls;
  WebSocket webSocket;
  bool reuseLocalAddress = true;
  ServiceClass serviceClass = ServiceClass::interactiveVideo;
};

}  // namespace orvessa
