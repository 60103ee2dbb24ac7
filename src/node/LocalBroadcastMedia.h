#pragma once

#include <memory>

#include "node/BroadcastMedia.h"

namespace orvessa {

class BroadcastAudioPlayer;
class StudentVideoPipeline;

// The broadcast decoded and played in this process: frames to the video pipeline, sound to the
// audio player; the multicast video is the pipeline's own receiver. The one-process program uses
// it, and so does the session agent for what the service forwards. Holds both weakly: the
// composition owns them. Threads as BroadcastMedia; the events are the pipeline's own (on its
// decode queue, or the ingesting thread).
class LocalBroadcastMedia : public BroadcastMedia {
 public:
  // Either may be none: that half of the broadcast is dropped.
  LocalBroadcastMedia(std::weak_ptr<StudentVideoPipeline> pipeline,
                      std::weak_ptr<BroadcastAudioPlayer> audio);

  void setEvents(Events events) override;
  void ingestFrame(Bytes record, std::uint64_t timestampUs) override;
  void playAudio(ByteView pcm, const AudioFormatInfo& format) override;
  void playAirPlayAudio(const AirPlayAudioPacket& packet) override;
  void startUnicastVideo() override;
  void startMulticastVideo() override;
  void acceptMulticastVideoFrom(MulticastAdmission admission) override;
  MulticastSenderCensus takeMulticastVideoSenderCensus() override;
  void stopVideo() override;

 private:
  std::weak_ptr<StudentVideoPipeline> pipeline_;
  std::weak_ptr<BroadcastAudioPlayer> audio_;
};

}  // namespace orvessa
