
#include "node/StreamControl.h"

#include <algorithm>

#include "control/IPv4Text.h"
#include "control/PeerText.h"
#include "control/StreamStartPayload.h"
#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastTransport.h"
#include "system/SystemActions.h"

namespace orvessa {
namespace {

std::string dottedList(const std::vector<std::uint32_t>& addresses) {
  std::string text;
  for (const std::uint32_t address : addresses) {
    text += (text.empty() ? "" : ", ") + dottedIPv4(address);
  }
  return text.empty() ? "（無）" : text;
}

// A signed stream in log lines: its nonce as the field writes it.
std::string streamName(std::uint64_t nonce) {
  return StreamStartPayload::signedMulticast(nonce).substr(StreamStartPayload::signedPrefix.size());
}

}  // namespace

StreamControl::StreamControl(Services services) : services_(std::move(services)) {}

StreamControl::~StreamControl() {
  watchTimer_.cancel();
  leaveAudioPort();
}

// Joining and leaving a multicast port makes a socket and a thread and waits for the thread to
// end: slow enough that a teacher starting and stopping streams in a loop would hold up every
// other teacher's commands. It runs on the receivers' own queue, in order.
void StreamControl::leaveAudioPort() {
  services_.receiverQueue->post([receiver = services_.multicastAudio] { receiver->stop(); });
}

void StreamControl::start(const std::optional<std::string>& payload) {
  const StreamStartPayload request = StreamStartPayload::parse(payload);
  using Kind = StreamStartPayload::Kind;
  std::optional<MulticastStreamKey> stream;
  if (request.kind == Kind::malformed) {
    // Never unsigned multicast in its place: a mangled field must not open the group to anyone.
    services_.diagnostic("⚠️ 已拒絕簽章欄位格式錯誤的串流開始指令：" + PeerText::forLog(*payload));
    return;
  }
  if (request.kind == Kind::signedMulticast) {
    const std::string streamText = streamName(request.streamNonce);
    if (std::find(endedStreamNonces_.begin(), endedStreamNonces_.end(), request.streamNonce) !=
        endedStreamNonces_.end()) {
      services_.diagnostic("⚠️ 已拒絕重新開啟已結束簽章串流的串流開始指令（串流 " + streamText + "）");
      return;
    }
    if (const auto key = services_.classroomKey()) {
      stream = MulticastStreamKey{*key, request.streamNonce};
    } else {
      // Without a PIN there is no key to check with, and no gate either: anyone could have sent
      // a plain "multicast" just as well.
      services_.diagnostic("⚠️ 教師要求簽章組播（串流 " + streamText +
                           "），但本機未設定教室 PIN，無法驗證簽章：改為只接收教師位址的組播");
    }
  }

  isBroadcasting_ = true;
  services_.changed("isBroadcasting");
  engageKeepAliveOnce();
  if (request.kind == Kind::multicast || request.kind == Kind::signedMulticast) {
    // The same stream told again keeps its receivers' replay windows; any other ends it.
    if (signedStream_ != stream) endSignedStream();
    signedStream_ = stream;
    // Unsigned multicast told again (a relay greeting a late student, a teacher repeating
    // itself) keeps the sender it took and the watch that may still take one.
    const bool continuesUnsigned = isUnsignedMulticast_ && !signedStream_;
    isUnsignedMulticast_ = !signedStream_;
    if (!continuesUnsigned) {
      loneSender_.reset();
      endSenderWatch();
    }
    const std::vector<std::uint32_t> sources = applyAdmission();
    if (signedStream_) {
      services_.diagnostic("組播畫面與音訊只接收本串流簽章有效的封包（串流 " +
                           streamName(signedStream_->nonce) + "）");
    } else {
      // A teacher whose multicast leaves from another address than its link is dropped: this
      // line says which addresses were taken.
      services_.diagnostic("組播畫面與音訊只接收教師位址：" + dottedList(sources));
    }
    startMulticast();
    if (isUnsignedMulticast_ && !continuesUnsigned) startSenderWatch();
  } else {
    isUnsignedMulticast_ = false;
    endSenderWatch();
    if (loneSender_) {
      loneSender_.reset();
      applyAdmission();
    }
    services_.startUnicastVideo();
    services_.log("單播高清畫面接收已啟動（H.264 libavcodec 解碼 over WebSocket）");
  }
}

void StreamControl::startRelayed() {
  isBroadcasting_ = true;
  services_.changed("isBroadcasting");
  engageKeepAliveOnce();
  services_.startUnicastVideo();
}

void StreamControl::teacherLinksChanged() { applyAdmission(); }

std::vector<std::uint32_t> StreamControl::applyAdmission() {
  if (signedStream_) {
    const auto admission = MulticastAdmission::signedStream(*signedStream_);
    services_.multicastAudio->acceptSources(admission);
    services_.acceptMulticastVideoFrom(admission);
    return {};
  }
  std::vector<std::uint32_t> sources = services_.teacherSources();
  if (loneSender_ && std::find(sources.begin(), sources.end(), *loneSender_) == sources.end()) {
    sources.push_back(*loneSender_);
  }
  services_.multicastAudio->acceptSources(sources);
  services_.acceptMulticastVideoFrom(sources);
  return sources;
}

void StreamControl::startMulticast() {
  services_.startMulticastVideo();
  startMulticastAudio();
  services_.log("組播畫面與音訊接收已啟動（" + services_.multicastAudio->group() + ":" +
                std::to_string(MulticastTransport::videoPort) + "）");
}

void StreamControl::startMulticastAudio() {
  leaveAudioPort();
  services_.startAudio();
  services_.receiverQueue->post(
      [receiver = services_.multicastAudio, play = services_.playMulticastAudio] {
        receiver->startReceiver(MulticastTransport::audioPort, play);
      });
}

void StreamControl::endSignedStream() {
  if (!signedStream_) return;
  // Its datagrams and its "streamStart" may have been recorded: the stream stays closed.
  endedStreamNonces_.push_back(signedStream_->nonce);
  if (endedStreamNonces_.size() > maxEndedStreams) endedStreamNonces_.pop_front();
  signedStream_.reset();
}

void StreamControl::startSenderWatch() {
  endSenderWatch();
  // Counts from before the start are no answer to it.
  if (services_.videoSenderCensus) services_.videoSenderCensus();
  services_.multicastAudio->takeSenderCensus();
  watch_.emplace();
  watchTimer_ = services_.mainQueue->postRepeating(senderWatchRound, [this] { judgeSenders(); });
}

void StreamControl::endSenderWatch() {
  watch_.reset();
  watchTimer_.cancel();
  watchTimer_ = {};
}

void StreamControl::judgeSenders() {
  if (!watch_) return;
  MulticastSenderCensus census;
  if (services_.videoSenderCensus) census = services_.videoSenderCensus();
  census.add(services_.multicastAudio->takeSenderCensus());
  SenderWatch& watch = *watch_;
  ++watch.rounds;
  // A teacher source sends: the teacher's multicast arrives where it is looked for.
  if (census.fromTakenSenders > 0) {
    endSenderWatch();
    return;
  }
  std::vector<std::uint32_t> streaming;
  for (const auto& sender : census.refusedSenders) {
    if (sender.datagrams >= minStreamDatagramsPerRound) streaming.push_back(sender.address);
  }
  if (streaming.size() == 1 && !census.moreSenders) {
    watch.streak = watch.candidate == streaming.front() ? watch.streak + 1 : 1;
    watch.candidate = streaming.front();
    if (watch.streak >= roundsToTakeLoneSender) {
      loneSender_ = streaming.front();
      endSenderWatch();
      applyAdmission();
      const std::string line = "⚠️ 教師位址未送出組播：改為接收串流開始後唯一送出串流的來源 " +
                               dottedList({*loneSender_}) + "（至本串流結束）";
      services_.diagnostic(line);
      services_.log(line);
      return;
    }
  } else {
    watch.streak = 0;
    watch.candidate.reset();
    if ((streaming.size() > 1 || census.moreSenders) && !watch.saidSeveral) {
      watch.saidSeveral = true;
      std::vector<std::uint32_t> named = streaming;
      if (census.moreSenders) {
        named.clear();
        for (const auto& sender : census.refusedSenders) named.push_back(sender.address);
      }
      const std::string line = "⚠️ 教師位址未送出組播，且有多個來源送出串流（" +
                               dottedList(named) + (census.moreSenders ? " 等" : "") +
                               "）：無法分辨何者為教師，皆不接收";
      services_.diagnostic(line);
      services_.log(line);
    }
  }
  if (watch.rounds >= senderWatchRounds) endSenderWatch();
}

void StreamControl::stopAll() {
  isUnsignedMulticast_ = false;
  endSenderWatch();
  if (loneSender_) {
    loneSender_.reset();
    applyAdmission();
  }
  endSignedStream();
  isBroadcasting_ = false;
  activeStreamTier_ = StreamTier::primary;
  services_.changed("isBroadcasting");
  services_.changed("activeStreamTier");
  services_.stopVideo();
  leaveAudioPort();
  services_.stopAudio();
  services_.clearPicture();
  if (keepAliveEngaged_) {
    keepAliveEngaged_ = false;
    services_.systemActions.releaseKeepAwake();
  }
}

void StreamControl::firstFrameArrived() {
  isBroadcasting_ = true;
  services_.changed("isBroadcasting");
  engageKeepAliveOnce();
}

void StreamControl::engageKeepAliveOnce() {
  if (keepAliveEngaged_) return;
  keepAliveEngaged_ = true;
  services_.systemActions.engageKeepAwake();
}

void StreamControl::keyframeNeeded() {
  if (!isBroadcasting_) return;
  for (const auto& link : services_.teacherLinks()) {
    if (!link->isClosedState()) services_.sendKeyframeRequest(link);
  }
}

void StreamControl::receivedTieredFrame(StreamTier tier) {
  if (tier == activeStreamTier_) return;
  setTier(tier);
  const std::string line = "學生端串流層級切換 StreamTier=" + std::string(label(tier));
  services_.diagnostic(line);
  services_.log(line);
}

void StreamControl::degradedTo(StreamTier tier) {
  setTier(tier);
  const std::string line = "收到 relayDegrade 通知：StreamTier=" + std::string(label(tier));
  services_.diagnostic(line);
  services_.log(line);
}

void StreamControl::setTier(StreamTier tier) {
  activeStreamTier_ = tier;
  services_.changed("activeStreamTier");
}

}  // namespace orvessa
