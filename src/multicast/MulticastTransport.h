#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "multicast/LANInterfaceCandidate.h"
#include "multicast/MulticastDatagramTag.h"
#include "multicast/MulticastFormat.h"
#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastStreamKey.h"
#include "multicast/SignedDatagramCheck.h"
#include "multicast/WeakTransportBox.h"
#include "packets/Bytes.h"

namespace orvessa {

class Clock;
class PreferenceStore;
class QueueFactory;
class ReceiverContext;
class SerialQueue;
class SignedDatagramWriter;

// One UDP multicast endpoint on one port. The sender half hands whole messages to the serial
// queue "orvessa.multicast.send", which sends each as one datagram or cuts it into chunk and
// parity datagrams (MulticastFormat); the receiver half runs one dedicated thread that joins the
// group, rebuilds messages (ChunkReassembler) and hands each whole message to `onData`. A
// datagram the receiver was not told to take (`acceptSources`: a sender outside the teacher's
// addresses, or, for a signed stream, a datagram without a valid tag of the stream) is dropped
// before it is reassembled and counted (`datagramsFromStrangers`, and a log line per doubling of
// the count for strange senders, at most one a minute for datagrams that fail the tag).
//
// Signed streams: a sender told `signDatagrams` appends the stream's tag trailer to every
// datagram it sends (MulticastDatagramTag); a receiver told to take a signed stream checks and
// removes the trailer before reassembly, refusing numbers it already took (SignedDatagramCheck).
//
// Threads: `send`, `startSender`, `startReceiver` and `stop` from any thread; sending on the send
// queue; `onData` on the receive thread with no lock held (it must hand work off quickly: the
// next datagram is not read until it returns). `sendLock_` guards the sender fields, `recvLock_`
// the receiver fields, `lifecycleLock_` serialises receiver starts; only `startReceiver` holds one
// lock (`lifecycleLock_`) while taking another, one at a time.
//
// Each start stops both halves first, so one transport runs one half at a time: a sender and a
// receiver on the same port are two transports.
//
// Always held by a shared_ptr (see `create`): queued sends and the receive thread hold it weakly.
class MulticastTransport final : public MulticastReceiver,
                                 public std::enable_shared_from_this<MulticastTransport> {
 public:
  using OnData = MulticastReceiver::OnData;
  // Test hook on the sending side: true drops the datagram instead of sending it.
  using DatagramDropFilter = std::function<bool(ByteView datagram)>;

  static constexpr std::uint16_t videoPort = 7100;
  static constexpr std::uint16_t audioPort = 7200;
  static constexpr std::uint16_t probePort = 7000;
  static constexpr std::string_view defaultGroup = "239.255.42.99";
  static constexpr const char* sendQueueLabel = "orvessa.multicast.send";

  static constexpr int maxPendingVideoSends = 4;
  static constexpr int maxPendingTotalSends = 16;
  static constexpr int multicastTTL = 1;
  static constexpr std::array<int, 3> sendBufferSizes{2 << 20, 1 << 20, 512 << 10};
  static constexpr std::array<int, 3> receiveBufferSizes{4 << 20, 2 << 20, 768 << 10};
  static constexpr std::size_t receiveBufferSize = 65536;
  // How long `stop()` waits for a receive thread to end before going on without it.
  static constexpr std::chrono::milliseconds stopWaitLimit{300};
  // A signed datagram is longer by its trailer; a message sent whole must leave room for it, so
  // that the datagram still fits one UDP payload of a 1500-byte link (larger ones are cut).
  static constexpr std::size_t signedWholeLimit =
      MulticastFormat::directSendLimit - MulticastDatagramTag::trailerSize;
  // Datagrams refused for their tag are reported at most this often, with the counts in between.
  static constexpr std::chrono::seconds untaggedReportInterval{60};

  // The send queue and the clock come from `queues`. The group setting is read from
  // `preferences` each time it is needed; without a store the default group is used.
  static std::shared_ptr<MulticastTransport> create(std::shared_ptr<const PreferenceStore> preferences,
                                                    QueueFactory& queues);
  ~MulticastTransport() override;
  MulticastTransport(const MulticastTransport&) = delete;
  MulticastTransport& operator=(const MulticastTransport&) = delete;

  // The group setting: the preference "orvessa.multicast.group" read as a group (MulticastGroup:
  // short forms such as "239.1" included) and given in full dotted form, else "239.255.42.99".
  std::string group() const override;
  static std::string group(const PreferenceStore* preferences);
  static std::string groupFromSetting(std::optional<std::string_view> text);

  // Sender half. `group` defaults to the group setting; `ifaceIP` to the automatic choice.
  void startSender(std::uint16_t port, std::optional<std::string> group = std::nullopt,
                   std::optional<std::string> ifaceIP = std::nullopt);
  // Queues one whole message; never waits for the network. Dropped silently when no sender runs
  // or when the queue already holds its class's limit (4 non-key video frames, 16 in all).
  void send(Bytes data);
  // Tags every datagram sent from now on for `stream` (numbered from 1), or sends them bare
  // (none). Call after `startSender`: a start sends bare until it is told again. Messages already
  // queued are sent the way they find when they go out.
  void signDatagrams(std::optional<MulticastStreamKey> stream);

  // Receiver half: joins the group setting on `port` and calls `onData` with every whole message.
  // A failure leaves the receiver stopped and logs why.
  void startReceiver(std::uint16_t port, std::optional<std::string> ifaceIP, OnData onData);
  void startReceiver(std::uint16_t port, OnData onData) override {
    startReceiver(port, std::nullopt, std::move(onData));
  }
  void acceptSources(AcceptedSources sources) override;
  MulticastSenderCensus takeSenderCensus() override;
  AcceptedSources acceptedSources() const;

  // Stops both halves. Harmless from any thread, repeated, before any start, and from inside
  // `onData` (which then returns at once instead of waiting for its own thread).
  void stop() override;

  // Sockets and the interface choice. Descriptors are -1 when they could not be made; addresses
  // are IPv4 in network byte order, 0 meaning "let the system choose".
  static int makeSender(const std::optional<std::string>& ifaceIP, int ttl);
  static int makeReceiver(const std::string& group, std::uint16_t port,
                          const std::optional<std::string>& ifaceIP);
  static void configureSocketBuffer(int fd, int option, std::span<const int> preferredSizes);
  static std::uint32_t resolveLANInterfaceAddr(const std::optional<std::string>& explicitIP);
  // The ranking over candidates in the system's listing order (pure). The first record's
  // interface stands for the system's first LAN interface.
  static std::uint32_t selectBestLANInterfaceAddr(const std::vector<LANInterfaceCandidate>& from);
  // A strict dotted-quad IPv4 address (network byte order); 255.255.255.255 does not count.
  static std::optional<std::uint32_t> parseDottedIPv4(std::string_view text);
  // "Orvessa.Multicast.{port}" does not fit the 15 bytes of a Linux thread name; this keeps the
  // port: "OrvMcast.7100".
  static std::string receiveThreadName(std::uint16_t port);

  // Observers, for tests and diagnostics.
  int pendingSendCount() const;
  bool isReceiverRunning() const;
  // Datagrams dropped because they were not to be taken (a strange sender, or no valid tag of
  // the signed stream), since the transport was made.
  std::uint64_t datagramsFromStrangers() const;
  // Of those, the ones refused by the signed stream's tag check.
  std::uint64_t datagramsWithoutValidTag() const;
  // Messages the receiver knows it lost (ChunkReassembler::messagesLost), over all its runs. It
  // grows before `onData` hands over the message that revealed the loss, so a callback that reads
  // it learns whether a message went missing just before the one in its hands.
  std::uint64_t messagesLost() const { return messagesLost_.load(std::memory_order_relaxed); }
  void setDatagramDropFilterForTesting(DatagramDropFilter filter);

 private:
  struct PrivateTag {};

 public:
  MulticastTransport(PrivateTag, std::shared_ptr<const PreferenceStore> preferences,
                     std::shared_ptr<SerialQueue> sendQueue, const Clock& clock);

 private:
  void performSend(const Bytes& data, std::uint64_t generation);
  // Receive thread side: whether the context's generation is still the running one (with what
  // is taken now: the admission, and for a signed stream its check), and the callback to call
  // for a message completed under it.
  bool receiverIsCurrent(std::uint64_t generation,
                         std::shared_ptr<const MulticastAdmission>& admission,
                         std::shared_ptr<SignedDatagramCheck>& check);
  std::shared_ptr<const OnData> currentOnData(std::uint64_t generation);
  void countDatagramFromStranger(std::uint32_t source, std::uint16_t port, ByteView datagram);

  void countDatagramWithoutValidTag(SignedDatagramCheck::Verdict verdict, std::uint32_t source,
                                    std::uint16_t port);
  // The signed stream's check for the admission and port now in force: kept while both stay the
  // same (so its replay window outlives a restart of the receiver), made anew otherwise.
  void refreshStreamCheckLocked();
  using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
  static void runReceiveThread(WeakTransportBox box, std::shared_ptr<ReceiverContext> context,
                               SharedCounter takenSenderDatagrams,
                               std::uint16_t port);

  const std::shared_ptr<const PreferenceStore> preferences_;
  const Clock& clock_;

  // Sender, under sendLock_.
  int sendFD_ = -1;
  std::uint32_t sendAddr_ = 0;  // group, network byte order
  std::uint16_t sendPort_ = 0;  // host byte order
  std::uint32_t nextMessageID_ = 1;
  // Used only on the send queue, which takes it under the lock for each message.
  std::shared_ptr<SignedDatagramWriter> signer_;
  std::uint64_t sendGeneration_ = 0;
  int pendingSendCount_ = 0;
  DatagramDropFilter dropFilter_;
  mutable std::mutex sendLock_;
  const std::shared_ptr<SerialQueue> sendQueue_;

  std::mutex lifecycleLock_;

  // Receiver, under recvLock_.
  mutable std::mutex recvLock_;
  std::uint64_t recvGeneration_ = 0;
  std::shared_ptr<ReceiverContext> recvContext_;
  int recvWakeWriteFD_ = -1;
  bool recvRunning_ = false;
  // Shared so the thread takes it under the lock with a reference count, not a copy per message.
  std::shared_ptr<const OnData> onData_;
  // Kept across starts and stops.
  std::shared_ptr<const MulticastAdmission> admission_ = std::make_shared<const MulticastAdmission>();
  std::uint16_t recvPort_ = 0;  // of the last start
  std::shared_ptr<SignedDatagramCheck> streamCheck_;
  std::atomic<std::uint64_t> datagramsFromStrangers_{0};
  std::atomic<std::uint64_t> datagramsWithoutValidTag_{0};
  // The census since it was last taken: taken senders' datagrams counted without a lock (one
  // per datagram of the stream), refused senders under their own lock (strangers only).
  // Shared with the receive threads, which count without reaching for the transport.
  const SharedCounter takenSenderDatagrams_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex censusLock_;
  MulticastSenderCensus refusedSenders_;
  std::atomic<std::uint64_t> messagesLost_{0};

  // The report of datagrams refused for their tag: counts since the last line, under its lock.
  std::mutex untaggedReportLock_;
  std::optional<std::chrono::nanoseconds> lastUntaggedReport_;
  std::uint64_t untaggedSinceReport_ = 0;
  std::uint64_t badTagsSinceReport_ = 0;
  std::uint64_t replayedSinceReport_ = 0;
};

}  // namespace orvessa
