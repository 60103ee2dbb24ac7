
#include "node/StreamControl.h"

#include <arpa/inet.h>

#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastTransport.h"
#include "system/DisplayKeepAlive.h"

namespace orvessa {
namespace {

std::string dottedList(const std::vector<std::uint32_t>& addresses) {
  std::string text;
  for (const std::uint32_t address : addresses) {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr value{};
    value.s_addr = address;
    ::inet_ntop(AF_INET, &value, dotted, sizeof dotted);
    text += (text.empty() ? "" : ", ") + std::string(dotted);
  }
  return text.empty() ? "（無）" : text;
}

}  // namespace

StreamControl::StreamControl(Services services) : services_(std::move(services)) {}

StreamControl::~StreamControl() { leaveAudioPort(); }

// Joining and leaving a multicast port makes a socket and a thread and waits for the thread to
// end: slow enough that a teacher starting and stopping streams in a loop would hold up every
// other teacher's commands. It runs on the receivers' own queue, in order.
void StreamControl::leaveAudioPort() {
  services_.receiverQueue->post([receiver = services_.multicastAudio] { receiver->stop(); });
}

void StreamControl::start(const std::optional<std::string>& payload) {
  isBroadcasting_ = true;
  services_.changed("isBroadcasting");
  engageKeepAliveOnce();
  if (payload == "multicast") {
    // A teacher whose multicast leaves from another address than its link is dropped: this line
    // says which addresses were taken.
    services_.diagnostic("組播畫面與音訊只接收教師位址：" + dottedList(acceptTeacherSources()));
    services_.startMulticastVideo();
    startMulticastAudio();
    services_.log("組播畫面與音訊接收已啟動（" + services_.multicastAudio->group() + ":" +
                  std::to_string(MulticastTransport::videoPort) + "）");
  } else {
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

void StreamControl::teacherLinksChanged() { acceptTeacherSources(); }

std::vector<std::uint32_t> StreamControl::acceptTeacherSources() {
  const std::vector<std::uint32_t> sources = services_.teacherSources();
  services_.multicastAudio->acceptSources(sources);
  services_.acceptMulticastVideoFrom(sources);
  return sources;
}

void StreamControl::startMulticastAudio() {
  leaveAudioPort();
  services_.startAudio();
  services_.receiverQueue->post(
      [receiver = services_.multicastAudio, play = services_.playMulticastAudio] {
        receiver->startReceiver(MulticastTransport::audioPort, play);
      });
}

void StreamControl::stopAll() {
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
    services_.keepAlive.release();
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
  services_.keepAlive.engage();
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
