
#include "multicast/MulticastTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "control/DiagLog.h"
#include "control/IPv4Text.h"
#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "control/TextTrimming.h"
#include "multicast/ChunkReassembler.h"
#include "multicast/LANInterfaceFacts.h"
#include "multicast/MulticastGroup.h"
#include "multicast/MulticastFormat.h"
#include "multicast/ReceiverContext.h"
#include "multicast/SignedDatagramWriter.h"
#include "packets/ByteReader.h"
#include "runtime/Clock.h"
#include "runtime/QueueFactory.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

namespace {

constexpr std::uint8_t keyFlag = 1;
constexpr std::size_t tieredKeyFlagOffset = 21;  // the 17-byte "FZT2" header, then "FZHV" byte 4

// Non-key video frames are refused first when the send queue backs up; everything else
// (keyframes, audio, probes) counts as priority.
bool isNonKeyVideo(ByteView data) {
  if (ByteReader::startsWith(data, PacketMagic::h264Frame)) {
    return data.size() >= 5 && data[4] != keyFlag;
  }
  return data.size() > tieredKeyFlagOffset &&
         ByteReader::startsWith(data, PacketMagic::tieredFrame) &&
         data[tieredKeyFlagOffset] != keyFlag;
}

std::uint32_t randomMessageID() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> distribution(1, UINT32_MAX);
  return distribution(device);
}

sockaddr_in socketAddress(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = addr;
  address.sin_port = htons(port);
  return address;
}

bool sendDatagram(int fd, ByteView datagram, const sockaddr_in& to) {
  return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) >= 0;
}

// The 40 µs pause of a paced message. A sleep this short would last the thread's timer slack
// (50 µs by default) on top, so wait it out on the clock instead.
void pacingPause() {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(MulticastFormat::pacingPauseMicros);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

int openUDPSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

}  // namespace

// Construction and the group setting.

std::shared_ptr<MulticastTransport> MulticastTransport::create(
    std::shared_ptr<const PreferenceStore> preferences, QueueFactory& queues) {
  return std::make_shared<MulticastTransport>(PrivateTag{}, std::move(preferences),
                                              queues.makeQueue(sendQueueLabel), queues.clock());
}

MulticastTransport::MulticastTransport(PrivateTag,
                                       std::shared_ptr<const PreferenceStore> preferences,
                                       std::shared_ptr<SerialQueue> sendQueue, const Clock& clock)
    : preferences_(std::move(preferences)), clock_(clock), sendQueue_(std::move(sendQueue)) {}

MulticastTransport::~MulticastTransport() { stop(); }

std::string MulticastTransport::group() const { return group(preferences_.get()); }

std::string MulticastTransport::group(const PreferenceStore* preferences) {
  if (preferences == nullptr) return std::string(defaultGroup);
  const auto text = preferences->readText(PreferenceKeys::multicastGroup);
  return groupFromSetting(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::string MulticastTransport::groupFromSetting(std::optional<std::string_view> text) {
  if (text) {
    if (const auto group = MulticastGroup::parse(*text)) return group->dottedText();
  }
  return std::string(defaultGroup);
}

std::optional<std::uint32_t> MulticastTransport::parseDottedIPv4(std::string_view text) {
  if (text.empty() || text.size() >= INET_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  in_addr address{};
  if (::inet_pton(AF_INET, terminated.c_str(), &address) != 1) return std::nullopt;
  // The teacher's parser cannot tell this address from its error value, so neither side uses it.
  if (address.s_addr == INADDR_NONE) return std::nullopt;
  return address.s_addr;
}

std::string MulticastTransport::receiveThreadName(std::uint16_t port) {
  return "OrvMcast." + std::to_string(port);
}

// Sender half.

void MulticastTransport::startSender(std::uint16_t port, std::optional<std::string> groupText,
                                     std::optional<std::string> ifaceIP) {
  stop();
  const std::string groupAddress = groupText ? *groupText : group();
  const auto parsedGroup = parseDottedIPv4(groupAddress);
  // A group that does not parse would leave nothing sensible to send to: the sender stays off.
  const int fd = parsedGroup ? makeSender(ifaceIP, multicastTTL) : -1;
  {
    std::lock_guard guard(sendLock_);
    ++sendGeneration_;
    pendingSendCount_ = 0;
    nextMessageID_ = randomMessageID();
    signer_.reset();
    sendFD_ = fd;
    sendAddr_ = parsedGroup.value_or(0);
    sendPort_ = port;
  }
  if (fd < 0) DiagLog::log("組播發送端建立失敗（埠 " + std::to_string(port) + "）");
}

void MulticastTransport::send(Bytes data) {
  const int limit = isNonKeyVideo(data) ? maxPendingVideoSends : maxPendingTotalSends;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(sendLock_);
    if (sendFD_ < 0 || pendingSendCount_ >= limit) return;
    ++pendingSendCount_;
    generation = sendGeneration_;
  }
  sendQueue_->post([weak = weak_from_this(), data = std::move(data), generation] {
    if (auto self = weak.lock()) self->performSend(data, generation);
  });
}

void MulticastTransport::signDatagrams(std::optional<MulticastStreamKey> stream) {
  std::lock_guard guard(sendLock_);
  signer_ = stream ? std::make_shared<SignedDatagramWriter>(*stream, sendPort_) : nullptr;
}

void MulticastTransport::performSend(const Bytes& data, std::uint64_t generation) {
  int fd = -1;
  sockaddr_in to{};
  std::uint32_t messageID = 0;
  DatagramDropFilter dropFilter;
  std::shared_ptr<SignedDatagramWriter> signer;
  std::size_t wholeLimit = MulticastFormat::directSendLimit;
  bool whole = false;
  bool cuttable = false;
  {
    std::lock_guard guard(sendLock_);
    pendingSendCount_ = std::max(0, pendingSendCount_ - 1);
    if (generation != sendGeneration_ || sendFD_ < 0) return;
    fd = sendFD_;
    to = socketAddress(sendAddr_, sendPort_);
    signer = signer_;
    if (signer) wholeLimit = signedWholeLimit;
    whole = MulticastFormat::travelsWhole(data, wholeLimit);
    cuttable = !whole && !data.empty() && data.size() <= MulticastFormat::maxCutMessageSize;
    // Only a message that is really cut uses up an ID.
    if (cuttable) messageID = nextMessageID_++;
    dropFilter = dropFilter_;
  }
  // The drop filter sees each datagram as it leaves, trailer and all.
  const auto dropped = [&dropFilter](ByteView datagram) {
    return dropFilter && dropFilter(datagram);
  };
  // Numbers are given in sending order on this one queue; a datagram whose tag could not be
  // made is not sent (a receiver would refuse it anyway).
  const auto signedOrBare = [&signer](Bytes& datagram) { return !signer || signer->sign(datagram); };

  if (whole) {
    Bytes signedCopy;
    if (signer) {
      signedCopy = data;
      if (!signer->sign(signedCopy)) return;
    }
    const ByteView datagram = signer ? ByteView(signedCopy) : ByteView(data);
    if (dropped(datagram)) return;
    if (!sendDatagram(fd, datagram, to)) {
      const int error = errno;
      DiagLog::log("組播發送失敗: errno=" + std::to_string(error) +
                   " size=" + std::to_string(data.size()));
    }
    return;
  }
  if (!cuttable) return;
  // The ID was taken under the lock above; cutting and sending need no lock.
  for (auto& datagram : MulticastFormat::cutIntoDatagrams(data, messageID, wholeLimit)) {
    // A lost chunk or parity datagram is what the parity is for: failures are not reported.
    if (signedOrBare(datagram.bytes) && !dropped(datagram.bytes)) {
      sendDatagram(fd, datagram.bytes, to);
    }
    if (datagram.pauseAfter) pacingPause();
  }
}

int MulticastTransport::pendingSendCount() const {
  std::lock_guard guard(sendLock_);
  return pendingSendCount_;
}

void MulticastTransport::setDatagramDropFilterForTesting(DatagramDropFilter filter) {
  std::lock_guard guard(sendLock_);
  dropFilter_ = std::move(filter);
}

int MulticastTransport::makeSender(const std::optional<std::string>& ifaceIP, int ttl) {
  const int fd = openUDPSocket();
  if (fd < 0) return -1;
  const unsigned char ttlByte = static_cast<unsigned char>(std::clamp(ttl, 0, 255));
  const unsigned char loopOn = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttlByte, sizeof ttlByte);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loopOn, sizeof loopOn);
  configureSocketBuffer(fd, SO_SNDBUF, sendBufferSizes);
  const std::uint32_t interface = resolveLANInterfaceAddr(ifaceIP);
  if (interface != 0) {
    in_addr outgoing{};
    outgoing.s_addr = interface;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    const sockaddr_in local = socketAddress(interface, 0);
    // Without the bind the system picks the source address itself; sending still works.
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  return fd;
}

void MulticastTransport::configureSocketBuffer(int fd, int option,
                                               std::span<const int> preferredSizes) {
  for (const int size : preferredSizes) {
    const int clamped = std::clamp(size, 0, INT_MAX);
    if (::setsockopt(fd, SOL_SOCKET, option, &clamped, sizeof clamped) == 0) return;
  }
}

// Receiver half.

int MulticastTransport::makeReceiver(const std::string& group, std::uint16_t port,
                                     const std::optional<std::string>& ifaceIP) {
  const int fd = openUDPSocket();
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Linux hands a socket bound to the wildcard address the datagrams of every group any socket
  // on the host joined for this port; take only those of the group this socket joins.
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  configureSocketBuffer(fd, SO_RCVBUF, receiveBufferSizes);

  const sockaddr_in local = socketAddress(htonl(INADDR_ANY), port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = parseDottedIPv4(group).value_or(INADDR_NONE);
  membership.imr_interface.s_addr = resolveLANInterfaceAddr(ifaceIP);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    const int error = errno;
    ::close(fd);
    DiagLog::log("組播加入群組失敗 (" + group + ":" + std::to_string(port) +
                 "): errno=" + std::to_string(error));
    return -1;
  }
  return fd;
}

void MulticastTransport::startReceiver(std::uint16_t port, std::optional<std::string> ifaceIP,
                                       OnData callback) {
  std::lock_guard lifecycle(lifecycleLock_);
  stop();
  const std::string startFailed = "組播接收啟動失敗（埠 " + std::to_string(port) + "）";
  const int fd = makeReceiver(group(), port, ifaceIP);
  if (fd < 0) {
    DiagLog::log(startFailed);
    return;
  }
  int wakePipe[2] = {-1, -1};
  // Nothing ever writes to the pipe: closing the write end is the wake-up, so no broken-pipe
  // signal can arise from it.
  if (::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }

  bool threadFailed = false;
  {
    std::lock_guard guard(recvLock_);
    ++recvGeneration_;
    auto context = std::make_shared<ReceiverContext>(recvGeneration_, fd, wakePipe[0]);
    try {
      // The thread's first step takes recvLock_, so it runs nothing before the context and the
      // fields below are in place.
      std::thread thread(runReceiveThread, WeakTransportBox{weak_from_this()}, context,
                         takenSenderDatagrams_, port);
      context->thread = thread.get_id();
      thread.detach();
      recvContext_ = std::move(context);
      recvWakeWriteFD_ = wakePipe[1];
      onData_ = std::make_shared<const OnData>(std::move(callback));
      recvRunning_ = true;
      recvPort_ = port;
      refreshStreamCheckLocked();
    } catch (const std::system_error&) {
      threadFailed = true;  // the context closes the socket and the read end as it goes
    }
  }
  if (threadFailed) {
    ::close(wakePipe[1]);
    DiagLog::log(startFailed);
  }
}

void MulticastTransport::stop() {
  std::shared_ptr<ReceiverContext> context;
  int wakeWriteFD = -1;
  std::thread::id receiveThread;
  {
    std::lock_guard guard(recvLock_);
    recvRunning_ = false;
    onData_.reset();
    context = std::move(recvContext_);
    recvContext_.reset();
    wakeWriteFD = std::exchange(recvWakeWriteFD_, -1);
    if (context) receiveThread = context->thread;
  }
  if (context) context->shutDownSocket();
  // The read end now reports hang-up: the thread's wait ends at once.
  if (wakeWriteFD >= 0) ::close(wakeWriteFD);
  // From inside `onData` the thread is the caller: waiting for it would only cost the full limit.
  if (context && receiveThread != std::this_thread::get_id()) context->waitForDone(stopWaitLimit);

  int oldSendFD = -1;
  {
    std::lock_guard guard(sendLock_);
    ++sendGeneration_;
    pendingSendCount_ = 0;
    oldSendFD = std::exchange(sendFD_, -1);
  }
  // Closed behind every send already queued, which all find the newer generation and drop out.
  if (oldSendFD >= 0) sendQueue_->post([oldSendFD] { ::close(oldSendFD); });
}

bool MulticastTransport::isReceiverRunning() const {
  std::lock_guard guard(recvLock_);
  return recvRunning_;
}

void MulticastTransport::acceptSources(AcceptedSources sources) {
  auto admission = std::make_shared<const MulticastAdmission>(std::move(sources));
  std::lock_guard guard(recvLock_);
  admission_ = std::move(admission);
  refreshStreamCheckLocked();
}

void MulticastTransport::refreshStreamCheckLocked() {
  const auto& stream = admission_->stream();
  if (!stream) {
    streamCheck_.reset();
    return;
  }
  // The same stream told again (a repeated "streamStart", a restarted receiver) keeps its window:
  // a new one would take every number of the stream once more, replays included.
  if (streamCheck_ && streamCheck_->stream() == *stream && streamCheck_->port() == recvPort_) {
    return;
  }
  streamCheck_ = std::make_shared<SignedDatagramCheck>(*stream, recvPort_);
}

MulticastTransport::AcceptedSources MulticastTransport::acceptedSources() const {
  std::lock_guard guard(recvLock_);
  return *admission_;
}

std::uint64_t MulticastTransport::datagramsFromStrangers() const {
  return datagramsFromStrangers_.load(std::memory_order_relaxed);
}

std::uint64_t MulticastTransport::datagramsWithoutValidTag() const {
  return datagramsWithoutValidTag_.load(std::memory_order_relaxed);
}

bool MulticastTransport::receiverIsCurrent(std::uint64_t generation,
                                           std::shared_ptr<const MulticastAdmission>& admission,
                                           std::shared_ptr<SignedDatagramCheck>& check) {
  std::lock_guard guard(recvLock_);
  // Reference counts change only when the admission does, not for every datagram.
  if (admission != admission_) admission = admission_;
  if (check != streamCheck_) check = streamCheck_;
  return recvRunning_ && recvGeneration_ == generation;
}

MulticastSenderCensus MulticastTransport::takeSenderCensus() {
  MulticastSenderCensus census;
  {
    std::lock_guard guard(censusLock_);
    census = std::exchange(refusedSenders_, {});
  }
  census.fromTakenSenders = takenSenderDatagrams_->exchange(0, std::memory_order_relaxed);
  return census;
}

void MulticastTransport::countDatagramFromStranger(std::uint32_t source, std::uint16_t port,
                                                   ByteView datagram) {
  if (MulticastFormat::looksLikeStreamDatagram(datagram)) {
    std::lock_guard guard(censusLock_);
    refusedSenders_.countRefused(source);
  }
  const std::uint64_t count = datagramsFromStrangers_.fetch_add(1, std::memory_order_relaxed) + 1;
  // One line per doubling: a flood shows in the log without filling it.
  if (!std::has_single_bit(count)) return;
  DiagLog::log("組播已丟棄非教師來源的封包（" + dottedIPv4(source) + " → 埠 " +
               std::to_string(port) + "，累計 " + std::to_string(count) + " 個）");
}

void MulticastTransport::countDatagramWithoutValidTag(SignedDatagramCheck::Verdict verdict,
                                                      std::uint32_t source, std::uint16_t port) {
  datagramsFromStrangers_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t total = datagramsWithoutValidTag_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string line;
  {
    std::lock_guard guard(untaggedReportLock_);
    switch (verdict) {
      case SignedDatagramCheck::Verdict::untagged: ++untaggedSinceReport_; break;
      case SignedDatagramCheck::Verdict::badTag: ++badTagsSinceReport_; break;
      case SignedDatagramCheck::Verdict::replayed: ++replayedSinceReport_; break;
      case SignedDatagramCheck::Verdict::accepted: break;
    }
    // The first at once, then one line a minute at most: a flood costs the log nothing more.
    const auto now = clock_.monotonicNow();
    if (lastUntaggedReport_ && now - *lastUntaggedReport_ < untaggedReportInterval) return;
    lastUntaggedReport_ = now;
    line = "組播已丟棄未通過串流簽章驗證的封包（埠 " + std::to_string(port) + "，最近來源 " +
           dottedIPv4(source) + "：無簽章 " + std::to_string(untaggedSinceReport_) +
           " 個、簽章不符 " + std::to_string(badTagsSinceReport_) + " 個、重播 " +
           std::to_string(replayedSinceReport_) + " 個；累計 " + std::to_string(total) + " 個）";
    untaggedSinceReport_ = badTagsSinceReport_ = replayedSinceReport_ = 0;
  }
  DiagLog::log(line);
}

std::shared_ptr<const MulticastTransport::OnData> MulticastTransport::currentOnData(
    std::uint64_t generation) {
  std::lock_guard guard(recvLock_);
  if (!recvRunning_ || recvGeneration_ != generation) return nullptr;
  return onData_;
}

void MulticastTransport::runReceiveThread(WeakTransportBox box,
                                          std::shared_ptr<ReceiverContext> context,
                                          SharedCounter takenSenderDatagrams,
                                          std::uint16_t port) {
  ::pthread_setname_np(::pthread_self(), receiveThreadName(port).c_str());
  Bytes buffer(receiveBufferSize);
  ChunkReassembler reassembler;
  pollfd watched[2] = {{context->fd, POLLIN, 0}, {context->wakeReadFD, POLLIN, 0}};
  constexpr short endEvents = POLLERR | POLLHUP | POLLNVAL;
  std::shared_ptr<const MulticastAdmission> admission;
  std::shared_ptr<SignedDatagramCheck> check;

  for (;;) {
    {
      // Held only for the check: if ours is the last reference, the transport ends here, and its
      // stop() knows not to wait for this thread.
      const auto transport = box.transport.lock();
      if (!transport || !transport->receiverIsCurrent(context->generation, admission, check)) break;
    }
    // While datagrams are queued, take them without waiting first: a wait per datagram would cost
    // a system call each at full stream rate. A stop is still seen at once, by the check above
    // (it changes the running state before it wakes anyone).
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t length = ::recvfrom(context->fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((watched[1].revents & (POLLIN | endEvents)) != 0) break;
      if ((watched[0].revents & endEvents) != 0) break;
      continue;  // readable: the next turn checks the state again and receives
    }
    if (length < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Before reassembly: a stranger's chunks must not take the buckets the teacher's need. A
    // signed stream is told by its tag alone, since any sender address can be forged; otherwise
    // the teacher's addresses are all there is to go by.
    ByteView datagram(buffer.data(), std::size_t(length));
    if (admission && admission->stream()) {
      const auto result = check ? check->check(datagram) : SignedDatagramCheck::Result{};
      if (result.verdict != SignedDatagramCheck::Verdict::accepted) {
        if (const auto transport = box.transport.lock()) {
          transport->countDatagramWithoutValidTag(result.verdict, sender.sin_addr.s_addr, port);
        }
        continue;
      }
      datagram = result.datagram;
    } else if (admission && !admission->takesSender(sender.sin_addr.s_addr)) {
      if (const auto transport = box.transport.lock()) {
        transport->countDatagramFromStranger(sender.sin_addr.s_addr, port, datagram);
      }
      continue;
    } else if (admission && admission->sources()) {
      takenSenderDatagrams->fetch_add(1, std::memory_order_relaxed);
    }
    // An empty datagram is something anyone can send to the port; it is not the end of the
    // stream (a stop shows as a hang-up or a changed generation), so it is skipped.
    if (datagram.empty()) continue;

    const auto lostBefore = reassembler.messagesLost();
    auto message = reassembler.handleDatagram(datagram);
    const auto newlyLost = reassembler.messagesLost() - lostBefore;
    if (!message && newlyLost == 0) continue;
    std::shared_ptr<const OnData> callback;
    if (const auto transport = box.transport.lock()) {
      if (newlyLost != 0) transport->messagesLost_.fetch_add(newlyLost, std::memory_order_relaxed);
      if (message) callback = transport->currentOnData(context->generation);
    }
    if (!message) continue;
    if (callback && *callback) (*callback)(std::move(*message));
  }
  context->closeDescriptors();
  context->leaveDoneGroup();
}

// Interface choice.

std::uint32_t MulticastTransport::resolveLANInterfaceAddr(
    const std::optional<std::string>& explicitIP) {
  if (explicitIP && !explicitIP->empty()) {
    if (const auto address = parseDottedIPv4(*explicitIP)) return *address;
  }
  const auto listing = LANInterfaceFacts::listInterfaceAddresses();
  if (listing.empty()) return 0;
  return selectBestLANInterfaceAddr(
      LANInterfaceFacts::gatherCandidates(listing, LANInterfaceFacts::Roots{}));
}

std::uint32_t MulticastTransport::selectBestLANInterfaceAddr(
    const std::vector<LANInterfaceCandidate>& from) {
  if (from.empty()) return 0;
  // The interface the system lists first stands where the built-in port would be elsewhere.
  const std::string& firstInterface = from.front().name;
  std::vector<const LANInterfaceCandidate*> usable;
  for (const auto& candidate : from) {
    if (LANInterfaceFacts::isUsableAddress(candidate.addr)) usable.push_back(&candidate);
  }
  using Rule = bool (*)(const LANInterfaceCandidate&, const std::string&);
  static constexpr Rule rules[] = {
      [](const LANInterfaceCandidate& c, const std::string&) {
        return c.isWiredEthernet && c.linkActive && c.isPrimary;
      },
      [](const LANInterfaceCandidate& c, const std::string&) {
        return c.isWiredEthernet && c.linkActive;
      },
      [](const LANInterfaceCandidate& c, const std::string&) {
        return c.linkActive && c.isPrimary;
      },
      [](const LANInterfaceCandidate& c, const std::string& first) {
        return c.linkActive && c.name == first;
      },
      [](const LANInterfaceCandidate& c, const std::string&) { return c.linkActive; },
      [](const LANInterfaceCandidate& c, const std::string&) { return c.isWiredEthernet; },
      [](const LANInterfaceCandidate& c, const std::string&) { return c.isPrimary; },
      [](const LANInterfaceCandidate& c, const std::string& first) { return c.name == first; },
      [](const LANInterfaceCandidate&, const std::string&) { return true; },
  };
  for (const Rule rule : rules) {
    for (const LANInterfaceCandidate* candidate : usable) {
      if (rule(*candidate, firstInterface)) return candidate->addr;
    }
  }
  return 0;
}

}  // namespace orvessa
