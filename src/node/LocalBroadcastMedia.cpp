/*
 * Forwards each BroadcastMedia call to the video pipeline or the audio player, locking that half's
 * weak pointer first. When the owner has already released that half, the call is dropped and
 * nothing is kept for later.
 */
#include "node/LocalBroadcastMedia.h"

#include <utility>

#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"

namespace orvessa {

LocalBroadcastMedia::LocalBroadcastMedia(std::weak_ptr<StudentVideoPipeline> pipeline,
                                         std::weak_ptr<BroadcastAudioPlayer> audio)
    : pipeline_(std::move(pipeline)), audio_(std::move(audio)) {}

void LocalBroadcastMedia::setEvents(Events events) {
  if (auto pipeline = pipeline_.lock()) {
    // The callbacks are moved into the pipeline's own hooks, so they fire on the pipeline's
    // threads. With no pipeline, they are discarded.
    pipeline->onFirstFrameArrived = std::move(events.firstFrameArrived);
    pipeline->onKeyframeNeeded = std::move(events.keyframeNeeded);
  }
}

void LocalBroadcastMedia::ingestFrame(Bytes record, std::uint64_t timestampUs) {
  if (auto pipeline = pipeline_.lock()) pipeline->ingestFrame(std::move(record), timestampUs);
}

void LocalBroadcastMedia::playAudio(ByteView pcm, const AudioFormatInfo& format) {
  if (auto audio = audio_.lock()) audio->play(pcm, format);
}

void LocalBroadcastMedia::playAirPlayAudio(const AirPlayAudioPacket& packet) {
  // AirPlay packets go to the same player as plain PCM, through its own entry point.
  if (auto audio = audio_.lock()) audio->playAirPlay(packet);
}

void LocalBroadcastMedia::startUnicastVideo() {
  if (auto pipeline = pipeline_.lock()) pipeline->startUnicast();
}

void LocalBroadcastMedia::startMulticastVideo() {
  if (auto pipeline = pipeline_.lock()) pipeline->startMulticast();
}

void LocalBroadcastMedia::acceptMulticastVideoFrom(MulticastAdmission admission) {
  if (auto pipeline = pipeline_.lock()) pipeline->acceptMulticastFrom(std::move(admission));
}

MulticastSenderCensus LocalBroadcastMedia::takeMulticastVideoSenderCensus() {
  auto pipeline = pipeline_.lock();
  // With no pipeline, an empty, default-constructed census is returned.
  return pipeline ? pipeline->takeMulticastSenderCensus() : MulticastSenderCensus{};
}

void LocalBroadcastMedia::stopVideo() {
  if (auto pipeline = pipeline_.lock()) pipeline->stop();
}

}  // namespace orvessa
