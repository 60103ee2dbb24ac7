/*
 * Takes H.264 frame records (bare or inside a relay packet) and JPEG stills from any thread,
 * queues them under stateLock_, and decodes them one at a time on the serial decode queue. Each
 * picture is then either handed straight to the image handler or held until the audio clock
 * reaches it. generation_, bumped by stop, makes stale every frame, posted task, receiver callback
 * and decoder callback from an earlier stream. Fields touched under the lock are shared with
 * ingesting threads, while reference tracking, the sync queue and the timers live on the decode
 * queue. Counters are relaxed atomics that statistics gathers and a timer logs while a stream is
 * active.
 */
#include "playback/StudentVideoPipeline.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "control/DiagLog.h"
#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "packets/ByteReader.h"
#include "packets/H264FrameRecord.h"
#include "packets/H264SendTimeSEI.h"
#include "packets/RelayFramePacket.h"
#include "playback/JpegStillDecoder.h"
#include "playback/LibavcodecH264Decoder.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "playback/PictureChecksum.h"

namespace orvessa {
namespace {

// CPU time of the calling thread: the decode queue's work, undisturbed by whatever else the
// machine runs.
std::chrono::nanoseconds threadCPUTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Folded into one nanosecond count, so the difference of two readings is the CPU this thread
  // spent between them.
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Ahead of the audio by more than the tolerance and by no more than the longest hold. Unsigned:
// a picture behind the audio wraps to a huge distance and never qualifies.
bool isEarly(std::uint64_t timestampUs, std::uint64_t audioUs) {
  // For example, a picture at 1,000 µs with the audio at 1,500 µs gives ahead = 2^64 − 500, which
  // is beyond the longest hold, so the picture is delivered at once instead of held.
  const std::uint64_t ahead = timestampUs - audioUs;
  return ahead > StudentVideoPipeline::syncToleranceUs &&
         ahead <= StudentVideoPipeline::maxSyncHoldUs;
}

}  // namespace

std::shared_ptr<StudentVideoPipeline> StudentVideoPipeline::create(
    QueueFactory& queues, std::shared_ptr<const PreferenceStore> preferences,
    std::unique_ptr<H264Decoder> decoder) {
  // With no decoder injected, the libavcodec one is used.
  if (!decoder) decoder = std::make_unique<LibavcodecH264Decoder>();
  // Owned by a shared_ptr from the start, because init, start, the receiver and the timers all
  // take weak_from_this.
  return std::shared_ptr<StudentVideoPipeline>(
      new StudentVideoPipeline(queues, std::move(preferences), std::move(decoder)));
}

// Lost-reference checking is on unless a preference store exists and sets the flag. The picture
// size limit read here is read again at each stream start.
StudentVideoPipeline::StudentVideoPipeline(QueueFactory& queues,
                                           std::shared_ptr<const PreferenceStore> preferences,
                                           std::unique_ptr<H264Decoder> decoder)
    : decodeQueue_(queues.makeQueue(decodeQueueLabel)),
      clock_(queues.clock()),
      preferences_(preferences),
      decoder_(std::move(decoder)),
      multicastVideo_(MulticastTransport::create(std::move(preferences), queues)),
      checksLostReferences_(!preferences_ ||
                            !preferences_->readFlag(PreferenceKeys::decodePastLostReference)),
      pictureSizeLimit_(PictureSizeLimit::fromPreferences(preferences_.get())) {
  // Logged once at construction, so damaged pictures later can be traced to this preference.
  if (!checksLostReferences_) {
    DiagLog::log(std::string("影像：不檢查遺失的參考幀（") + PreferenceKeys::decodePastLostReference +
                 "），遺失後的畫面可能有損");
  }
}

// Posted tasks and callbacks hold only weak references, so any still queued find nothing to lock
// and return.
StudentVideoPipeline::~StudentVideoPipeline() {
  syncTimer_.cancel();
  statisticsTimer_.cancel();
  multicastVideo_->stop();
}

// Both callbacks hold the delivery weakly. The delivery generation reads as 0 once the delivery is
// gone. With no audio clock, pictures are never held for sync.
void StudentVideoPipeline::showPicturesOn(const std::shared_ptr<BroadcastFrameDelivery>& delivery) {
  std::weak_ptr<BroadcastFrameDelivery> weak = delivery;
  init(
      [weak]() -> std::uint64_t {
        auto alive = weak.lock();
        return alive ? alive->currentDeliveryGeneration() : 0;
      },
      nullptr,
      [weak](VideoImageRef image, std::uint64_t generation) {
        if (auto alive = weak.lock()) alive->deliverDecodedImage(std::move(image), generation);
      });
}

void StudentVideoPipeline::init(DeliveryGenerationProvider deliveryGenerationProvider,
                                AudioClockProvider audioClockProvider,
                                DecodedImageHandler onDecodedImage) {
  deliveryGenerationProvider_ = std::move(deliveryGenerationProvider);
  audioClockProvider_ = std::move(audioClockProvider);
  onDecodedImage_ = std::move(onDecodedImage);
  // The error callback captures the queue and a weak self rather than this, so it can outlive the
  // pipeline.
  std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
  auto queue = decodeQueue_;
  decoder_->onDecodeError = [weak, queue] {
    // The decoder reports inside `decode`, on the decode queue: the reference is gone before the
    // next queued frame is looked at, so a keyframe right behind a broken frame still counts.
    if (queue->isCurrent()) {
      if (auto self = weak.lock()) self->handleDecodeError();
      return;
    }
    // Reported from any other thread, the error is handled on the decode queue, in order with the
    // frames.
    queue->post([weak] {
      if (auto self = weak.lock()) self->handleDecodeError();
    });
  };
}

// The work runs only if the pipeline still exists when the task comes up.
void StudentVideoPipeline::postWeakly(std::function<void(StudentVideoPipeline&)> work) {
  std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
  decodeQueue_->post([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Read under the lock, because stop bumps the generation from the caller's thread.
std::uint64_t StudentVideoPipeline::currentGeneration() const {
  std::lock_guard guard(stateLock_);
  return generation_;
}

void StudentVideoPipeline::startUnicast() { start(StreamMode::unicast); }
void StudentVideoPipeline::startMulticast() { start(StreamMode::multicast); }

void StudentVideoPipeline::acceptMulticastFrom(MulticastReceiver::AcceptedSources sources) {
  multicastVideo_->acceptSources(std::move(sources));
}

MulticastReceiver::AcceptedSources StudentVideoPipeline::acceptedMulticastSources() const {
  return multicastVideo_->acceptedSources();
}

MulticastSenderCensus StudentVideoPipeline::takeMulticastSenderCensus() {
  return multicastVideo_->takeSenderCensus();
}

// Accepting is switched on at once and the generation is captured now. The real start runs on the
// decode queue and is dropped there if a stop came in between.
void StudentVideoPipeline::start(StreamMode mode) {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(stateLock_);
    isAcceptingFrames_ = true;
    generation = generation_;
  }
  const std::uint64_t kioskGen = deliveryGenerationProvider_ ? deliveryGenerationProvider_() : 0;
  postWeakly([mode, generation, kioskGen](StudentVideoPipeline& self) {
    self.startOnDecodeQueue(mode, generation, kioskGen);
  });
}

void StudentVideoPipeline::startOnDecodeQueue(StreamMode mode, std::uint64_t generation,
                                              std::uint64_t kioskGen) {
  if (currentGeneration() != generation) return;
  // Starting the running mode again does nothing, while a different mode restarts the stream.
  if (isActive_ && activeMode_ == mode) return;
  // Held pictures are dropped and any multicast group is left before the stream state is reset.
  clearSyncQueueLocked();
  multicastVideo_->stop();
  activeMode_ = mode;
  resetStreamState();
  startDecoder(generation, kioskGen);
  // A unicast stream has no receiver of its own: its frames come through ingestFrame.
  if (mode != StreamMode::multicast) return;
  std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
  // The receiver's count of lost messages as last seen: a frame after it grew follows a loss.
  // Read and written by the one receive thread only.
  auto lostSeen = std::make_shared<std::uint64_t>(multicastVideo_->messagesLost());
  // The receiver leaves the group only when a stop reaches this queue; what it receives before
  // then was sent for the stopped stream and must not start another.
  multicastVideo_->startReceiver(
      MulticastTransport::videoPort, [weak, generation, lostSeen](Bytes data) {
        auto self = weak.lock();
        if (!self) return;
        const auto lost = self->multicastVideo_->messagesLost();
        const bool followsLoss = lost != *lostSeen;
        *lostSeen = lost;
        // The start's generation goes along, so a datagram received after a stop is dropped in
        // ingest. Timestamp 0 lets the relay packet supply one.
        self->ingest(std::move(data), 0, generation, followsLoss);
      });
}

// Every stream starts with no reference, so its first inter frames are dropped until a keyframe
// decodes.
void StudentVideoPipeline::resetStreamState() {
  hasValidReference_ = false;
  droppedPFramesWithoutRef_ = 0;
  frameNumbers_ = FrameNumberContinuity();
  waitingAfterLostReference_ = false;
  // Reread here, so a changed preference takes effect at the next stream. The decoder gets the
  // same cap in coded pixels.
  pictureSizeLimit_ = PictureSizeLimit::fromPreferences(preferences_.get());
  decoder_->limitPictureSize(pictureSizeLimit_.maxCodedPixels());
  refusingOversizeStream_ = false;
  {
    std::lock_guard guard(stateLock_);
    // Cleared, so the first keyframe request of a new stream is not held back by the last stream's
    // cooldown.
    lastKeyframeRequestTime_.reset();
  }
  isActive_ = true;
  noteStreamStarted();
}

// −1 means no picture yet. statistics reports time to first picture only once firstPictureAtNanos
// is at or after the start.
void StudentVideoPipeline::noteStreamStarted() {
  counters_.firstPictureAtNanos.store(-1, std::memory_order_relaxed);
  counters_.streamStartedAtNanos.store(clock_.monotonicNow().count(), std::memory_order_relaxed);
  lastPictureShownAt_.reset();
  // One repeating timer serves every stream until stop cancels it and clears the handle.
  if (statisticsTimer_) return;
  std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
  statisticsTimer_ = decodeQueue_->postRepeating(statisticsLogInterval, [weak] {
    if (auto self = weak.lock()) self->logStatisticsWhileActive();
  });
}

// The timer keeps firing between streams, but it logs only while one is active.
void StudentVideoPipeline::logStatisticsWhileActive() {
  if (isActive_) DiagLog::log(statistics().logLine());
}

// The first picture of a stream sets the time to first picture. After that, any gap between shown
// pictures longer than the stall threshold counts as one stall.
void StudentVideoPipeline::notePictureShown() {
  const auto now = clock_.monotonicNow();
  if (!lastPictureShownAt_) {
    counters_.firstPictureAtNanos.store(now.count(), std::memory_order_relaxed);
  } else if (const auto gap = now - *lastPictureShownAt_;
             gap > VideoPipelineStatistics::stallThreshold) {
    counters_.stalls.fetch_add(1, std::memory_order_relaxed);
    counters_.lastStallNanos.store(gap.count(), std::memory_order_relaxed);
    counters_.lastStallEndedAtNanos.store(now.count(), std::memory_order_relaxed);
    if (gap.count() > counters_.longestStallNanos.load(std::memory_order_relaxed)) {
      counters_.longestStallNanos.store(gap.count(), std::memory_order_relaxed);
    }
  }
  lastPictureShownAt_ = now;
}

// generation and kioskGen are fixed for the whole stream: every H.264 picture is delivered with
// the delivery generation captured at its start, not each frame's own.
void StudentVideoPipeline::startDecoder(std::uint64_t generation, std::uint64_t kioskGen) {
  // The decoder calls back only inside `decode`, which this pipeline calls on its decode queue.
  decoder_->start([this, generation, kioskGen](const DecodedPicture& picture) {
    // Noted before the picture goes out, so the window that shows it reads how it was decoded.
    videoDecoding_.store(decoder_->decoding(), std::memory_order_relaxed);
    handleDecodedPicture(picture, generation, kioskGen);
  });
}

// A cheap classification done before the lock: a keyframe record or a JPEG is standalone. A record
// whose payload start is not inside it is not taken as H.264.
StudentVideoPipeline::FrameKind StudentVideoPipeline::kindOf(ByteView data) {
  ByteView record = data;
  if (data.size() > RelayFramePacket::headerSize &&
      ByteReader::startsWith(data, RelayFramePacket::magic)) {
    record = data.subspan(RelayFramePacket::headerSize);
  }
  const auto header = H264FrameRecord::readHeader(record);
  if (header && header->payloadStart < record.size()) {
    return header->key ? FrameKind::standalone : FrameKind::interFrame;
  }
  return JpegStillDecoder::looksLikeJpeg(record) ? FrameKind::standalone : FrameKind::unknown;
}

// Without a stream generation the frame is always admitted, under whatever generation is current.
void StudentVideoPipeline::ingestFrame(Bytes data, std::uint64_t timestampUs) {
  ingest(std::move(data), timestampUs, std::nullopt);
}

void StudentVideoPipeline::ingest(Bytes data, std::uint64_t timestampUs,
                                  std::optional<std::uint64_t> streamGeneration,
                                  bool followsLostMessage) {
  counters_.framesIngested.fetch_add(1, std::memory_order_relaxed);
  const FrameKind kind = kindOf(data);
  // Read outside the lock, since the provider calls into the delivery.
  const std::uint64_t kioskGen = deliveryGenerationProvider_ ? deliveryGenerationProvider_() : 0;
  Admission admission;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(stateLock_);
    generation = generation_;
    // A multicast frame received for a stream that has since stopped is dropped here, uncounted
    // beyond framesIngested.
    if (streamGeneration && *streamGeneration != generation) return;
    admission = admitLocked(
        QueuedVideoFrame{std::move(data), timestampUs, generation, kioskGen, followsLostMessage,
                         clock_.monotonicNow()},
        kind);
  }
  // Released frames are counted here and freed when admission goes out of scope, after the lock is
  // released.
  if (!admission.released.empty()) countFramesDroppedBehindDecoder(admission.released.size());
  if (admission.wantsKeyframe) requestKeyframeIfDue();
  if (!admission.postDecodeTask) return;
  // At most one decode task is posted per queued frame, and each task pops one frame.
  postWeakly([generation](StudentVideoPipeline& self) { self.decodeNextQueuedFrame(generation); });
}

// An inter frame arriving to a full queue is released and turns on dropping until the next
// keyframe. Later inter frames are released even when there is room. A standalone frame to a full
// queue releases everything queued and takes its place. An unknown frame is refused when the queue
// is full, without starting the drop.
StudentVideoPipeline::Admission StudentVideoPipeline::admitLocked(QueuedVideoFrame frame,
                                                                FrameKind kind) {
  Admission admission;
  const bool standalone = kind == FrameKind::standalone;
  const bool full = queuedFrames_.size() >= maxQueuedFrames;
  if (!standalone && (full || droppingUntilKeyframe_)) {
    // The inter frames behind a refused one would decode against a reference that never came.
    if (kind == FrameKind::interFrame) droppingUntilKeyframe_ = true;
    admission.wantsKeyframe = droppingUntilKeyframe_;
    admission.released.push_back(std::move(frame));
    return admission;
  }
  // A keyframe or still makes everything waiting before it superfluous.
  if (full) admission.released.swap(queuedFrames_);
  if (standalone) droppingUntilKeyframe_ = false;
  queuedFrames_.push_back(std::move(frame));
  // Outstanding tasks never fall below queued frames. After a keyframe empties a full queue,
  // surplus tasks already posted will find it; for example, 8 tasks and 1 frame post nothing, the
  // first task decodes the keyframe, and the rest return at the empty check.
  if (decodeTasksOutstanding_ < queuedFrames_.size()) {
    ++decodeTasksOutstanding_;
    admission.postDecodeTask = true;
  }
  return admission;
}

// A stale task returns before touching the count, because stop already reset it to 0.
void StudentVideoPipeline::decodeNextQueuedFrame(std::uint64_t generation) {
  QueuedVideoFrame frame;
  {
    std::lock_guard guard(stateLock_);
    // A stop let go of this task's frame, and frames queued since belong to tasks of their own.
    if (generation != generation_) return;
    --decodeTasksOutstanding_;
    if (queuedFrames_.empty()) return;
    frame = std::move(queuedFrames_.front());
    queuedFrames_.pop_front();
  }
  // Decoded outside the lock, so ingest can keep queueing meanwhile.
  processFrame(frame);
}

// For example, with 3 dropped before and 1 now, the total is 4 and bit_floor(4) > 3 logs. From 4
// to 5, bit_floor(5) = 4 logs nothing. Lines appear at totals 1, 2, 4, 8, and so on.
void StudentVideoPipeline::countFramesDroppedBehindDecoder(std::uint64_t count) {
  const std::uint64_t before =
      counters_.framesDroppedBehindDecoder.fetch_add(count, std::memory_order_relaxed);
  const std::uint64_t total = before + count;
  // One line per doubling: a flood shows in the log without filling it.
  if (std::bit_floor(total) > before) {
    DiagLog::log("影像解碼佇列已滿（上限 " + std::to_string(maxQueuedFrames) + " 幀）：累計丟棄 " +
                 std::to_string(total) + " 幀，等待下一關鍵幀");
  }
}

std::size_t StudentVideoPipeline::queuedFrameCount() const {
  std::lock_guard guard(stateLock_);
  return queuedFrames_.size();
}

void StudentVideoPipeline::processFrame(const QueuedVideoFrame& frame) {
  const Bytes& data = frame.data;
  std::uint64_t timestampUs = frame.timestampUs;
  const std::uint64_t generation = frame.generation;
  const std::uint64_t kioskGen = frame.kioskGen;
  if (data.empty()) return;
  bool accepting = false;
  {
    std::lock_guard guard(stateLock_);
    // A frame queued before a stop is discarded here.
    if (generation_ != generation) return;
    accepting = isAcceptingFrames_;
  }

  ByteView record = data;
  std::optional<RelayFramePacket> relayFrame = RelayFramePacket::unpack(data);
  if (relayFrame) {
    record = relayFrame->innerFZHV;
    // The relay's timestamp is used only when ingest supplied none, as on the multicast path.
    if (timestampUs == 0) timestampUs = relayFrame->timestampUs;
  }

  // Read in place: the payload goes to the decoder without a copy of its own.
  const auto header = H264FrameRecord::readHeader(record);
  const bool isH264 = header && header->payloadStart < record.size();
  const bool isJpeg = !isH264 && JpegStillDecoder::looksLikeJpeg(record);
  // Before the frame may start a stream: an oversize stream never starts one.
  if (isH264 && (!isActive_ || accepting) && refusesPictureSize(*header, record)) return;

  // Stop clears accepting at once but clears isActive_ only later on this queue; frames in that
  // gap are dropped here.
  if (isActive_) {
    if (!accepting) return;
  } else {
    // A stream starts with its first displayable frame.
    const bool displayable = (isH264 && header->key) || isJpeg;
    if (!displayable) return;
    {
      std::lock_guard guard(stateLock_);
      isAcceptingFrames_ = true;
    }
    // A stream started by its own first frame counts as unicast.
    activeMode_ = StreamMode::unicast;
    resetStreamState();
    startDecoder(generation, kioskGen);
    if (onFirstFrameArrived) onFirstFrameArrived();
  }

  if (isH264) {
    // The record's SPS goes to the continuity tracker before this record's slices are checked.
    if (header->sps) frameNumbers_.rememberSPS(*header->sps);
    // A whole multicast message lost just before counts as a lost frame for the continuity check.
    if (frame.followsLostMessage) frameNumbers_.noteLostFrame();
    if (checksLostReferences_ && !frameNumbers_.continues(record.subspan(header->payloadStart))) {
      // A reference frame was lost on the way: the decoder would conceal it silently and show
      // damaged pictures until the next keyframe. Wait for one, and ask for it now.
      hasValidReference_ = false;
      waitingAfterLostReference_ = true;
      droppedPFramesWithoutRef_ = 0;
      counters_.framesDroppedLostReference.fetch_add(1, std::memory_order_relaxed);
      maybeRequestKeyframe();
      return;
    }
    if (header->key) waitingAfterLostReference_ = false;
    // After a lost reference, inter frames keep being dropped until a keyframe clears the wait.
    if (!hasValidReference_ && !header->key && waitingAfterLostReference_) {
      counters_.framesDroppedLostReference.fetch_add(1, std::memory_order_relaxed);
      maybeRequestKeyframe();  // again once the spacing allows, should the first ask be lost
      return;
    }
    // With no reference, for instance at stream start, after a decode error or after an oversize
    // refusal, inter frames are dropped. A keyframe is asked for once more than
    // maxDropsWithoutKeyframeRequest have gone, subject to the cooldown.
    if (!hasValidReference_) {
      if (!header->key) {
        ++droppedPFramesWithoutRef_;
        counters_.framesDroppedWithoutReference.fetch_add(1, std::memory_order_relaxed);
        if (droppedPFramesWithoutRef_ > maxDropsWithoutKeyframeRequest) maybeRequestKeyframe();
        return;
      }
      hasValidReference_ = true;
      droppedPFramesWithoutRef_ = 0;
    } else if (header->key) {
      droppedPFramesWithoutRef_ = 0;
    }
    // Kept in members for the decoder callback, which runs inside decode below. The stamp fields
    // are reset first, so a frame without the SEI does not inherit the last one's.
    activeDecodingTimestampUs_ = timestampUs;
    activeDecodingArrivedAt_ = frame.arrivedAt;
    const auto stamp = H264SendTimeSEI::readStamp(record.subspan(header->payloadStart));
    activeDecodingSentAtUs_.reset();
    activeDecodingExpectedChecksum_.reset();
    if (stamp) {
      activeDecodingSentAtUs_ = stamp->sendTimeUs;
      activeDecodingExpectedChecksum_ = stamp->pictureChecksum;
    }
    const auto cpuBefore = threadCPUTime();
    const auto conversionBefore = counters_.conversionNanos.load(std::memory_order_relaxed);
    decoder_->decode(record.subspan(header->payloadStart), header->key, header->sps, header->pps);
    // Conversion is counted inside the callback during decode and subtracted; for example, 9 ms of
    // CPU with 3 ms converting adds 6 ms of decode time.
    const auto spent = (threadCPUTime() - cpuBefore).count();
    const auto converting =
        counters_.conversionNanos.load(std::memory_order_relaxed) - conversionBefore;
    counters_.decodeNanos.fetch_add(spent - converting, std::memory_order_relaxed);
    return;
  }

  if (isJpeg) {
    auto image = JpegStillDecoder::decode(record);
    if (!image) return;
    counters_.picturesDecoded.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard guard(stateLock_);
      // Checked again after the decode, because a stop on another thread may have come meanwhile.
      if (!isAcceptingFrames_ || generation_ != generation) return;
    }
    applyDeliveryRule(
        TimedVideoFrame{std::move(image), timestampUs, kioskGen, generation, frame.arrivedAt, {}, {}});
  }
}

void StudentVideoPipeline::handleDecodedPicture(const DecodedPicture& picture,
                                                std::uint64_t generation, std::uint64_t kioskGen) {
  // Counted even when the picture then turns out stale.
  counters_.picturesDecoded.fetch_add(1, std::memory_order_relaxed);
  if (currentGeneration() != generation) return;
  // Everything the handler spends (conversion and hand-over) is kept out of the decode time.
  const auto cpuBefore = threadCPUTime();
  VideoImageRef image = H264Decoder::makeVideoImage(picture);
  // The generation is checked again after conversion, since a stop may land during it.
  if (image && currentGeneration() == generation) {
    // Judged only when the teacher sent its own picture's checksum: no work otherwise.
    std::optional<bool> matchesSender;
    if (activeDecodingExpectedChecksum_) {
      if (const auto checksum = PictureChecksum::of(picture)) {
        matchesSender = *checksum == *activeDecodingExpectedChecksum_;
      }
    }
    applyDeliveryRule(TimedVideoFrame{std::move(image), activeDecodingTimestampUs_, kioskGen,
                                      generation, activeDecodingArrivedAt_,
                                      activeDecodingSentAtUs_, matchesSender});
  }
  // Conversion time is added whether or not the picture went out.
  counters_.conversionNanos.fetch_add((threadCPUTime() - cpuBefore).count(),
                                      std::memory_order_relaxed);
}

// Every keyframe is checked afresh. An allowed one ends the refusal and rearms the log line, and
// inter frames are refused only while a refused keyframe's stream lasts.
bool StudentVideoPipeline::refusesPictureSize(const H264FrameRecord::Header& header,
                                              ByteView record) {
  if (!header.key) {
    if (!refusingOversizeStream_) return false;
    counters_.framesRefusedOversize.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const auto refused =
      pictureSizeLimit_.firstRefusedSPS(header.sps, record.subspan(header.payloadStart));
  if (!refused) {
    refusingOversizeStream_ = false;
    oversizeLogged_ = false;
    return false;
  }
  counters_.framesRefusedOversize.fetch_add(1, std::memory_order_relaxed);
  // Dropping the reference keeps any later inter frame from decoding against a picture from before
  // the refusal.
  hasValidReference_ = false;
  refusingOversizeStream_ = true;
  if (!oversizeLogged_) {
    oversizeLogged_ = true;
    DiagLog::log("H.264 畫面尺寸 " + std::to_string(refused->width) + "x" +
                 std::to_string(refused->height) + " 超過上限 " + pictureSizeLimit_.text() +
                 "，不解碼此串流（設定 " + PreferenceKeys::maxPictureSize + " 可調整上限）");
  }
  return true;
}

void StudentVideoPipeline::handleDecodeError() {
  counters_.decodeErrors.fetch_add(1, std::memory_order_relaxed);
  hasValidReference_ = false;
  droppedPFramesWithoutRef_ = 0;
  maybeRequestKeyframe();
}

// Between streams no keyframe is requested.
void StudentVideoPipeline::maybeRequestKeyframe() {
  if (isActive_) requestKeyframeIfDue();
}

// Called from ingesting threads and from the decode queue, hence the lock. The time is taken
// before the callback, which runs outside the lock.
void StudentVideoPipeline::requestKeyframeIfDue() {
  {
    std::lock_guard guard(stateLock_);
    if (!isAcceptingFrames_) return;
    const auto now = clock_.monotonicNow();
    // Requests closer together than the cooldown are swallowed, so a burst of drops asks only
    // once.
    if (lastKeyframeRequestTime_ && now - *lastKeyframeRequestTime_ < keyframeRequestCooldown) {
      return;
    }
    lastKeyframeRequestTime_ = now;
  }
  counters_.keyframeRequests.fetch_add(1, std::memory_order_relaxed);
  if (onKeyframeNeeded) onKeyframeNeeded();
}

std::optional<std::uint64_t> StudentVideoPipeline::audioPosition() const {
  if (!audioClockProvider_) return std::nullopt;
  return audioClockProvider_();
}

// A picture with a timestamp that is early against the audio is held, with the oldest dropped when
// the queue is full. Any other is delivered now. When there is no timestamp or no audio, held
// pictures are discarded, since they could not be timed.
void StudentVideoPipeline::applyDeliveryRule(TimedVideoFrame picture) {
  const std::uint64_t timestampUs = picture.timestampUs;
  const std::optional<std::uint64_t> audio =
      timestampUs != 0 ? audioPosition() : std::optional<std::uint64_t>{};
  if (timestampUs != 0 && audio) {
    if (isEarly(timestampUs, *audio)) {
      if (pendingTimedFrames_.size() >= maxSyncQueueFrames) pendingTimedFrames_.pop_front();
      pendingTimedFrames_.push_back(std::move(picture));
      armSyncTimerLocked();
      return;
    }
  } else if (!pendingTimedFrames_.empty()) {
    clearSyncQueueLocked();
  }
  deliver(picture);
}

// Matched and damaged pictures are counted only when a checksum was actually compared.
void StudentVideoPipeline::deliver(const TimedVideoFrame& picture) {
  counters_.picturesDelivered.fetch_add(1, std::memory_order_relaxed);
  if (picture.matchesSender) {
    (*picture.matchesSender ? counters_.picturesMatched : counters_.picturesDamaged)
        .fetch_add(1, std::memory_order_relaxed);
  }
  notePictureShown();
  recordLatency(picture);
  if (onDecodedImage_) onDecodedImage_(picture.image, picture.kioskGen);
}

void StudentVideoPipeline::recordLatency(const TimedVideoFrame& picture) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // On the monotonic clock, so it holds regardless of the machine's wall time.
  arrivalToShown_.add(duration_cast<microseconds>(clock_.monotonicNow() - picture.arrivedAt));
  if (!picture.sentAtUs) return;
  const auto now = duration_cast<microseconds>(clock_.wallNow().time_since_epoch());
  // Clamped to the int64 range, so a stamp above it cannot overflow. Such a stamp gives a negative
  // span and is ignored below.
  const auto sinceSent =
      now - microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                *picture.sentAtUs, std::numeric_limits<std::int64_t>::max())));
  // Another machine's clock (or a peer's invention) would only make noise of the figures.
  if (sinceSent < microseconds(0) || sinceSent > maxPlausibleSendToShown) return;
  sendToShown_.add(sinceSent);
}

void StudentVideoPipeline::armSyncTimerLocked() {
  if (syncTimer_) return;
  std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
  syncTimer_ = decodeQueue_->postRepeating(syncTimerInterval, [weak] {
    if (auto self = weak.lock()) self->syncTimerFired();
  });
}

// Runs on the decode queue. It drops held pictures of an older generation and shows the newest one
// that is no longer early; for example, with three held and only the first two due, the second is
// shown, the first is discarded, and the third waits. A picture beyond the longest hold also
// counts as due.
void StudentVideoPipeline::syncTimerFired() {
  if (pendingTimedFrames_.empty()) {
    clearSyncQueueLocked();
    return;
  }
  std::uint64_t generation = 0;
  bool accepting = false;
  {
    std::lock_guard guard(stateLock_);
    generation = generation_;
    accepting = isAcceptingFrames_;
  }
  if (!isActive_ || !accepting) {
    clearSyncQueueLocked();
    return;
  }

  const std::optional<std::uint64_t> audio = audioPosition();
  if (!audio) {
    // The audio clock went away: show the newest picture rather than hold them all.
    const TimedVideoFrame newest = pendingTimedFrames_.back();
    clearSyncQueueLocked();
    // Only a picture of the current generation is shown.
    if (newest.pipelineGen == generation) deliver(newest);
    return;
  }

  // After a stall only the newest picture that is due is shown.
  std::optional<TimedVideoFrame> candidate;
  while (!pendingTimedFrames_.empty()) {
    TimedVideoFrame& oldest = pendingTimedFrames_.front();
    if (oldest.pipelineGen != generation) {
      pendingTimedFrames_.pop_front();
      continue;
    }
    if (isEarly(oldest.timestampUs, *audio)) break;
    candidate = std::move(oldest);
    pendingTimedFrames_.pop_front();
  }
  // The timer stops once nothing is held; the next early picture arms a new one.
  if (pendingTimedFrames_.empty()) clearSyncQueueLocked();
  if (candidate) deliver(*candidate);
}

void StudentVideoPipeline::clearSyncQueueLocked() {
  pendingTimedFrames_.clear();
  syncTimer_.cancel();
  // The handle is cleared so that armSyncTimerLocked, which tests it, arms a new timer.
  syncTimer_ = TimerHandle();
}

// The locked part acts at once on the caller's thread: the new generation voids queued tasks,
// receiver callbacks, decoder pictures and pending starts. Discarded frames are freed outside the
// lock on return. The rest runs on the decode queue, after any decode in progress.
void StudentVideoPipeline::stop() {
  std::deque<QueuedVideoFrame> discarded;
  {
    std::lock_guard guard(stateLock_);
    ++generation_;
    isAcceptingFrames_ = false;
    discarded.swap(queuedFrames_);
    decodeTasksOutstanding_ = 0;
    droppingUntilKeyframe_ = false;
    lastKeyframeRequestTime_.reset();
  }
  postWeakly([](StudentVideoPipeline& self) {
    self.clearSyncQueueLocked();
    // One last line, so the log holds the stream's totals however short it was.
    self.logStatisticsWhileActive();
    self.statisticsTimer_.cancel();
    self.statisticsTimer_ = TimerHandle();
    self.lastPictureShownAt_.reset();
    self.isActive_ = false;
    self.activeMode_ = StreamMode::none;
    self.hasValidReference_ = false;
    self.activeDecodingTimestampUs_ = 0;
    self.activeDecodingSentAtUs_.reset();
    self.activeDecodingExpectedChecksum_.reset();
    self.droppedPFramesWithoutRef_ = 0;
    self.waitingAfterLostReference_ = false;
    self.multicastVideo_->stop();
    // The decoder is stopped after the receiver, so nothing new reaches it.
    self.decoder_->stop();
    // Kept for the next picture of a running stream; after the stream, it would only sit there.
    VideoImage::releaseReusableMemory();
#if defined(__GLIBC__)
    // The decoder's threads freed their buffers into arenas of their own; how many arenas a
    // stream touched depends on how its threads were scheduled, and memory freed there stays
    // resident until it is handed back explicitly.
    ::malloc_trim(0);
#endif
  });
}

// Counters are read one by one, so a snapshot taken during a stream may mix moments.
VideoPipelineStatistics StudentVideoPipeline::statistics() const {
  VideoPipelineStatistics s;
  s.framesIngested = counters_.framesIngested.load(std::memory_order_relaxed);
  s.framesDroppedWithoutReference =
      counters_.framesDroppedWithoutReference.load(std::memory_order_relaxed);
  s.framesDroppedLostReference =
      counters_.framesDroppedLostReference.load(std::memory_order_relaxed);
  s.framesDroppedBehindDecoder =
      counters_.framesDroppedBehindDecoder.load(std::memory_order_relaxed);
  s.framesRefusedOversize = counters_.framesRefusedOversize.load(std::memory_order_relaxed);
  s.multicastDatagramsFromStrangers = multicastVideo_->datagramsFromStrangers();
  s.decodeErrors = counters_.decodeErrors.load(std::memory_order_relaxed);
  s.keyframeRequests = counters_.keyframeRequests.load(std::memory_order_relaxed);
  s.picturesDecoded = counters_.picturesDecoded.load(std::memory_order_relaxed);
  s.picturesDelivered = counters_.picturesDelivered.load(std::memory_order_relaxed);
  s.picturesMatched = counters_.picturesMatched.load(std::memory_order_relaxed);
  s.picturesDamaged = counters_.picturesDamaged.load(std::memory_order_relaxed);
  s.arrivalToShownP50 = arrivalToShown_.percentile(0.50);
  s.arrivalToShownP99 = arrivalToShown_.percentile(0.99);
  s.sendToShownP50 = sendToShown_.percentile(0.50);
  s.sendToShownP99 = sendToShown_.percentile(0.99);
  s.decodeTime = std::chrono::nanoseconds(counters_.decodeNanos.load(std::memory_order_relaxed));
  s.conversionTime =
      std::chrono::nanoseconds(counters_.conversionNanos.load(std::memory_order_relaxed));
  const auto milliseconds = [](std::int64_t nanos) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(nanos));
  };
  const std::int64_t startedAt = counters_.streamStartedAtNanos.load(std::memory_order_relaxed);
  const std::int64_t firstPictureAt = counters_.firstPictureAtNanos.load(std::memory_order_relaxed);
  // The −1 set at stream start fails this test until a picture has been shown.
  if (startedAt >= 0 && firstPictureAt >= startedAt) {
    s.timeToFirstPicture = milliseconds(firstPictureAt - startedAt);
  }
  s.stalls = counters_.stalls.load(std::memory_order_relaxed);
  s.longestStall = milliseconds(counters_.longestStallNanos.load(std::memory_order_relaxed));
  s.lastStall = milliseconds(counters_.lastStallNanos.load(std::memory_order_relaxed));
  const std::int64_t stallEndedAt = counters_.lastStallEndedAtNanos.load(std::memory_order_relaxed);
  // A negative value is taken to mean no stall has ended yet.
  if (stallEndedAt >= 0) {
    s.sinceLastStallEnded = milliseconds(clock_.monotonicNow().count() - stallEndedAt);
  }
  return s;
}

}  // namespace orvessa
