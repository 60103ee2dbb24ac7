
#include "node/StreamControl.h"

#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastTransport.h"
#include "system/DisplayKeepAlive.h"

namespace orvessa {

StreamControl::StreamControl(Services services) : services_(std::move(services)) {}

StreamControl::~StreamControl() { services_.multicastAudio->stop(); }

void StreamControl::start(const std::optional<std::string>& payload) {
  isBroadcasting_ = true;
  services_.changed("isBroadcasting");
  engageKeepAliveOnce();
  if (payload == "multicast") {
    services_.startMulticastVideo();
    startMulticastAudio();
    services_.log("組播畫面與音訊接收已啟動（" + services_.multicastAudio->group() + ":" +
                  std::to_string(MulticastTransport::videoPort) + "）");
  } else {
    services_.startUnicastVideo();
    services_.log("單播高清畫面接收已啟動（H.264 libavcodec 解碼 over WebSocket）");
  }
}

void StreamControl::startMulticastAudio() {
  services_.multicastAudio->stop();
  services_.startAudio();
  services_.multicastAudio->startReceiver(MulticastTransport::audioPort,
                                          services_.playMulticastAudio);
}

void StreamControl::stopAll() {
  isBroadcasting_ = false;
  activeStreamTier_ = StreamTier::primary;
  services_.changed("isBroadcasting");
  services_.changed("activeStreamTier");
  services_.stopVideo();
  services_.multicastAudio->stop();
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
