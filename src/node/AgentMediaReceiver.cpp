/*
 * Connects an agent's link to a local BroadcastMedia. attach keeps the link weakly, sets the
 * media's events so its first-frame notice and keyframe requests come back here, and fills the
 * link's media callbacks so that arriving frames and sound feed the media. Keyframe requests
 * return over the link as a control message.
 */
#include "node/AgentMediaReceiver.h"

#include <utility>

#include "node/BroadcastMedia.h"
#include "packets/AgentControlMessage.h"
#include "packets/RelayFramePacket.h"

namespace orvessa {

std::shared_ptr<AgentMediaReceiver> AgentMediaReceiver::create(std::shared_ptr<BroadcastMedia> media) {
  return std::make_shared<AgentMediaReceiver>(std::move(media));
}

AgentMediaReceiver::AgentMediaReceiver(std::shared_ptr<BroadcastMedia> media)
    : media_(std::move(media)) {}

void AgentMediaReceiver::attach(const std::shared_ptr<PeerLink>& link, PeerLink::Callbacks& callbacks) {
  // Held weakly, so the receiver never keeps the link alive; keyframe requests stop once the link
  // is gone.
  link_ = link;
  std::weak_ptr<AgentMediaReceiver> weak = weak_from_this();
  media_->setEvents(BroadcastMedia::Events{
      .firstFrameArrived =
          [weak] {
            auto self = weak.lock();
            if (self && self->onFirstFrameArrived) self->onFirstFrameArrived();
          },
      .keyframeNeeded =
          [weak] {
            if (auto self = weak.lock()) self->keyframeNeeded();
          },
  });
  // Every media callback holds the media weakly, so the link does not keep the player alive;
  // anything arriving after the media is gone is dropped.
  std::weak_ptr<BroadcastMedia> media = media_;
  callbacks.onFrame = [media](Bytes frame) {
    // A plain frame carries no timestamp and is passed on with 0.
    if (auto alive = media.lock()) alive->ingestFrame(std::move(frame), 0);
  };
  // The service sends a stamped frame as a tiered one; its tier means nothing here.
  callbacks.onFZT2 = [media](Bytes message) {
    auto packet = RelayFramePacket::unpack(message);
    auto alive = media.lock();
    // A message that does not unpack as a relay frame packet is dropped.
    if (packet && alive) alive->ingestFrame(std::move(packet->innerFZHV), packet->timestampUs);
  };
  callbacks.onAudio = [media](Bytes pcm, AudioFormatInfo format) {
    if (auto alive = media.lock()) alive->playAudio(pcm, format);
  };
  callbacks.onAirPlayAudio = [media](AirPlayAudioPacket packet) {
    if (auto alive = media.lock()) alive->playAirPlayAudio(packet);
  };
}

void AgentMediaReceiver::keyframeNeeded() {
  // With the link gone the request is dropped; nothing is queued for a later link.
  if (auto link = link_.lock()) {
    link->sendAgentControl(AgentControlMessage(AgentControlMessage::Kind::keyframeNeeded).encoded());
  }
}

}  // namespace orvessa
