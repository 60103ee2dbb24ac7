#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastTransport.h"
#include "packets/Bytes.h"
#include "packets/H264FrameRecord.h"
#include "playback/FrameNumberContinuity.h"
#include "playback/H264Decoder.h"
#include "playback/LatencyWindow.h"
#include "playback/PictureSizeLimit.h"
#include "playback/QueuedVideoFrame.h"
#include "playback/StreamMode.h"
#include "playback/TimedVideoFrame.h"
#include "playback/VideoPipelineStatistics.h"
#include "presentation/VideoImage.h"
#include "runtime/Clock.h"
#include "runtime/QueueFactory.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

class BroadcastFrameDelivery;

class PreferenceStore;

// The student's one path from received video frames to pictures on screen. Frames come from the
// teacher's link ("FZFR" and "FZT2"), a relay or the multicast video receiver; the pipeline
// unwraps them, tracks whether the decoder holds a reference picture, drops inter frames it
// cannot decode and asks the sender for a keyframe (at most every 1.5 s), drops the frames after
// a reference lost on the way (told from the stream's frame numbers and from multicast messages
// that never came whole) until the next keyframe rather than show damaged pictures, decodes
// H.264 or JPEG stills, optionally holds pictures back to meet the audio clock, and hands each picture on with
// the presentation generation it belongs to. Two generation counters keep anything of a stopped or
// superseded stream off the screen.
//
// Frames wait for the decoder in a queue of at most `maxQueuedFrames`: a peer that sends faster
// than this machine decodes (or a hostile one) costs that many frames of memory, no more. A frame
// that finds the queue full is dropped when it needs a reference (and so is every inter frame
// after it until the next keyframe, which is asked for); a keyframe or a still takes the place of
// everything queued, which it supersedes.
//
// Threads: `startUnicast`, `ingestFrame`, `acceptMulticastFrom` and `stop` from any thread; they
// touch only the fields under `stateLock_` (the frames waiting for the decoder among them) and the
// multicast receiver's own, and post the rest to the decode queue "orvessa.student.videodecode",
// where the decoder, the reference tracking, the sync queue and its timer live. Every callback
// runs on the decode queue, except a keyframe request that a full queue makes: that one runs on
// the thread that ingested the frame, since the decode queue is exactly what is behind. Always
// held by a shared_ptr (see `create`); queued work holds it weakly.
class StudentVideoPipeline : public std::enable_shared_from_this<StudentVideoPipeline> {
 public:
  static constexpr const char* decodeQueueLabel = "orvessa.student.videodecode";
  static constexpr std::size_t maxSyncQueueFrames = 8;
  // Received frames waiting for the decoder, at most.
  static constexpr std::size_t maxQueuedFrames = 4;
  // A picture at most this far ahead of the audio is shown at once...
  static constexpr std::uint64_t syncToleranceUs = 12000;
  // ...and one further ahead than this is never held.
  static constexpr std::uint64_t maxSyncHoldUs = 220000;
  static constexpr std::chrono::milliseconds keyframeRequestCooldown{1500};
  static constexpr std::chrono::milliseconds syncTimerInterval{4};
  // More inter frames than this dropped without a reference ask for a keyframe.
  static constexpr int maxDropsWithoutKeyframeRequest = 2;
  // While a stream runs, its statistics go to the diagnostic log this often.
  static constexpr std::chrono::seconds statisticsLogInterval{1};
  // A send time further back than this (or ahead of now) is taken for another machine's clock
  // and not counted.
  static constexpr std::chrono::seconds maxPlausibleSendToShown{60};

  using DeliveryGenerationProvider = std::function<std::uint64_t()>;
  // The audio position in microseconds, or none.
  using AudioClockProvider = std::function<std::optional<std::uint64_t>()>;
  using DecodedImageHandler = std::function<void(VideoImageRef image, std::uint64_t kioskGen)>;

  // The decode queue and the clock come from `queues`; the multicast video receiver reads its
  // group from `preferences` (the default group without them); without a decoder, libavcodec's.
  static std::shared_ptr<StudentVideoPipeline> create(
      QueueFactory& queues, std::shared_ptr<const PreferenceStore> preferences = {},
      std::unique_ptr<H264Decoder> decoder = {});
  ~StudentVideoPipeline();
  StudentVideoPipeline(const StudentVideoPipeline&) = delete;
  StudentVideoPipeline& operator=(const StudentVideoPipeline&) = delete;

  // Installed once before the first frame. A null audio clock provider means "no audio clock".
  void init(DeliveryGenerationProvider deliveryGenerationProvider,
            AudioClockProvider audioClockProvider, DecodedImageHandler onDecodedImage);
  // `init` for a node without an audio clock: pictures go to `delivery` with the generation
  // they were decoded under. The pipeline holds the delivery weakly.
  void showPicturesOn(const std::shared_ptr<BroadcastFrameDelivery>& delivery);

  // The first displayable frame of a stream started the decoder; decode queue.
  std::function<void()> onFirstFrameArrived;
  // Ask the sender for a keyframe (at most every `keyframeRequestCooldown`); decode queue, or the
  // ingesting thread when the decode queue is full.
  std::function<void()> onKeyframeNeeded;

  void startUnicast();
  // Also receives the multicast video port (any interface) and ingests every frame from it.
  void startMulticast();
  // The IPv4 senders (network byte order) whose multicast frames are taken, from now on and by
  // later starts; none: any sender (until the first call).
  void acceptMulticastFrom(MulticastReceiver::AcceptedSources sources);
  MulticastReceiver::AcceptedSources acceptedMulticastSources() const;
  // Who sent to the multicast video port since the last call (MulticastReceiver).
  MulticastSenderCensus takeMulticastSenderCensus();
  // One received frame record ("FZHV", a relay frame around one, or a JPEG still);
  // `timestampUs` 0 means none.
  void ingestFrame(Bytes data, std::uint64_t timestampUs);
  // Stops and discards everything in progress, including work already queued; the frames waiting
  // for the decoder are let go before it returns.
  void stop();

  VideoPipelineStatistics statistics() const;
  // How the last picture was decoded (kept after its stream); none before the first picture.
  // Any thread.
  VideoDecoding videoDecoding() const { return videoDecoding_.load(std::memory_order_relaxed); }
  // Frames waiting for the decoder now; any thread.
  std::size_t queuedFrameCount() const;

  // Decode-queue state, for tests: read on that queue or while it is idle.
  StreamMode activeMode() const { return activeMode_; }
  bool isActive() const { return isActive_; }
  bool hasValidReference() const { return hasValidReference_; }
  std::size_t pendingTimedFrameCount() const { return pendingTimedFrames_.size(); }
  bool isReceivingMulticast() const { return multicastVideo_->isReceiverRunning(); }

 private:
  StudentVideoPipeline(QueueFactory& queues, std::shared_ptr<const PreferenceStore> preferences,
                       std::unique_ptr<H264Decoder> decoder);

  enum class FrameKind { standalone, interFrame, unknown };
  // What the queue needs to know of a frame: a keyframe or a JPEG still stands alone.
  static FrameKind kindOf(ByteView data);

  // What `admitLocked` decided for one arriving frame.
  struct Admission {
    std::deque<QueuedVideoFrame> released;  // dropped frames, let go outside the lock
    bool postDecodeTask = false;
    bool wantsKeyframe = false;
  };

  void start(StreamMode mode);
  // `streamGeneration`: the frame belongs to the stream of that generation only (a multicast one)
  // and is dropped once that stream has stopped; none: it may start a stream of its own.
  // `followsLostMessage`: the multicast receiver lost a whole message just before this one.
  void ingest(Bytes data, std::uint64_t timestampUs, std::optional<std::uint64_t> streamGeneration,
              bool followsLostMessage = false);
  // stateLock_ held.
  Admission admitLocked(QueuedVideoFrame frame, FrameKind kind);
  void decodeNextQueuedFrame(std::uint64_t generation);
  void countFramesDroppedBehindDecoder(std::uint64_t count);
  void startOnDecodeQueue(StreamMode mode, std::uint64_t generation, std::uint64_t kioskGen);
  void processFrame(const QueuedVideoFrame& frame);
  void resetStreamState();
  // Decode queue: true when `header`'s frame belongs to a stream whose pictures are larger than
  // `pictureSizeLimit_`; such a frame is counted and dropped, and no keyframe is asked for, since
  // the sender's next keyframe would be just as large.
  bool refusesPictureSize(const H264FrameRecord::Header& header, ByteView record);
  // Decode queue: the statistics of a stream start over (time to first picture, gaps) and are
  // logged every `statisticsLogInterval` until it stops.
  void noteStreamStarted();
  void notePictureShown();
  void logStatisticsWhileActive();
  void startDecoder(std::uint64_t generation, std::uint64_t kioskGen);
  void handleDecodedPicture(const DecodedPicture& picture, std::uint64_t generation,
                            std::uint64_t kioskGen);
  void handleDecodeError();
  // Decode queue: asks when a stream is active.
  void maybeRequestKeyframe();
  // Any thread: asks while frames are accepted and the cooldown has passed.
  void requestKeyframeIfDue();
  // `picture`: the image and what is known of it; its timestamp decides whether it waits for
  // the audio.
  void applyDeliveryRule(TimedVideoFrame picture);
  void deliver(const TimedVideoFrame& picture);
  // Decode queue: the latencies of a picture handed to the screen now.
  void recordLatency(const TimedVideoFrame& picture);
  void armSyncTimerLocked();
  void syncTimerFired();
  void clearSyncQueueLocked();
  std::uint64_t currentGeneration() const;
  std::optional<std::uint64_t> audioPosition() const;

  // Runs `work` on the decode queue later, if the pipeline still exists then.
  void postWeakly(std::function<void(StudentVideoPipeline&)> work);

  const std::shared_ptr<SerialQueue> decodeQueue_;
  const Clock& clock_;
  const std::shared_ptr<const PreferenceStore> preferences_;
  std::unique_ptr<H264Decoder> decoder_;
  // Started and stopped on the decode queue; delivers on its own receive thread.
  const std::shared_ptr<MulticastTransport> multicastVideo_;

  // Any thread, under stateLock_.
  mutable std::mutex stateLock_;
  std::uint64_t generation_ = 0;
  bool isAcceptingFrames_ = false;
  std::deque<QueuedVideoFrame> queuedFrames_;
  // Decode tasks of this generation posted and not yet run; never fewer than the queued frames
  // (a keyframe that supersedes the queue is taken by a task already posted).
  std::size_t decodeTasksOutstanding_ = 0;
  bool droppingUntilKeyframe_ = false;
  std::optional<std::chrono::nanoseconds> lastKeyframeRequestTime_;  // none: never

  // Set by init, before any frame.
  DeliveryGenerationProvider deliveryGenerationProvider_;
  AudioClockProvider audioClockProvider_;
  DecodedImageHandler onDecodedImage_;

  // Decode queue.
  StreamMode activeMode_ = StreamMode::none;
  bool hasValidReference_ = false;
  bool isActive_ = false;
  int droppedPFramesWithoutRef_ = 0;
  // Tells a reference frame lost on the way, which the decoder would conceal without a word.
  FrameNumberContinuity frameNumbers_;
  // Off only by the preference that lets concealed pictures through (to show what the check
  // saves a class from).
  const bool checksLostReferences_;
  // A reference was lost: inter frames are dropped (and counted as such) until a keyframe.
  bool waitingAfterLostReference_ = false;
  // Read at every stream start, so a changed preference applies from the next stream.
  PictureSizeLimit pictureSizeLimit_;
  // The stream's keyframes declare pictures over the limit: its frames are dropped until a
  // keyframe within the limit comes.
  bool refusingOversizeStream_ = false;
  // Logged once until a keyframe within the limit comes, however often the stranger restarts.
  bool oversizeLogged_ = false;
  std::uint64_t activeDecodingTimestampUs_ = 0;
  // Of the frame being decoded: its arrival and the teacher's send time it carried.
  std::chrono::nanoseconds activeDecodingArrivedAt_{0};
  std::optional<std::uint64_t> activeDecodingSentAtUs_;
  // The checksum of the teacher's own picture of that frame, when the teacher sent one.
  std::optional<std::uint64_t> activeDecodingExpectedChecksum_;
  std::deque<TimedVideoFrame> pendingTimedFrames_;
  TimerHandle syncTimer_;
  TimerHandle statisticsTimer_;
  // Written on the decode queue with each decoded picture, read by the status window.
  std::atomic<VideoDecoding> videoDecoding_{VideoDecoding::none};
  std::optional<std::chrono::nanoseconds> lastPictureShownAt_;  // of the current stream

  struct Counters {
    std::atomic<std::uint64_t> framesIngested{0};
    std::atomic<std::uint64_t> framesDroppedWithoutReference{0};
    std::atomic<std::uint64_t> framesDroppedLostReference{0};
    std::atomic<std::uint64_t> framesDroppedBehindDecoder{0};
    std::atomic<std::uint64_t> framesRefusedOversize{0};
    std::atomic<std::uint64_t> decodeErrors{0};
    std::atomic<std::uint64_t> keyframeRequests{0};
    std::atomic<std::uint64_t> picturesDecoded{0};
    std::atomic<std::uint64_t> picturesDelivered{0};
    std::atomic<std::uint64_t> picturesMatched{0};
    std::atomic<std::uint64_t> picturesDamaged{0};
    std::atomic<std::int64_t> decodeNanos{0};
    std::atomic<std::int64_t> conversionNanos{0};
    // Monotonic times; -1: none yet.
    std::atomic<std::int64_t> streamStartedAtNanos{-1};
    std::atomic<std::int64_t> firstPictureAtNanos{-1};
    std::atomic<std::int64_t> lastStallEndedAtNanos{-1};
    std::atomic<std::uint64_t> stalls{0};
    std::atomic<std::int64_t> longestStallNanos{0};
    std::atomic<std::int64_t> lastStallNanos{0};
  };
  Counters counters_;
  LatencyWindow arrivalToShown_;
  LatencyWindow sendToShown_;
};

}  // namespace orvessa
