// The media subcommands of orvessa-teacher: `stream` (H.264 frame records) and `audio` (PCM
// chunks), over the peer links or the multicast group.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "multicast/MulticastTransport.h"
#include "net/PeerConnection.h"
#include "packets/AirPlayAudioPacket.h"
#include "packets/AirPlayClock.h"
#include "packets/H264SendTimeSEI.h"
#include "packets/RawAudioPacket.h"
#include "packets/RelayFramePacket.h"
#include "runtime/SystemClock.h"
#include "teacher/AnnexBReader.h"
#include "control/DiagLog.h"
#include "teacher/ClipFrameRate.h"
#include "teacher/ClipPictureSource.h"
#include "teacher/KeyframeRequestLimiter.h"
#include "teacher/LibavcodecH264Encoder.h"
#include "teacher/FrameRecordWriter.h"
#include "teacher/GroupKeyframeSpacing.h"
#include "teacher/InterruptFlag.h"
#include "teacher/OwnPictureChecksums.h"
#include "teacher/Pacer.h"
#include "teacher/TeacherTool.h"
#include "teacher/TextFormat.h"
#include "teacher/WavFile.h"

namespace orvessa {

namespace {

// The record with the wall time of this moment in it, in microseconds since the Unix epoch: a
// student on the same clock (a simulation, a benchmark on one machine) tells from it how long a
// picture took from here to its screen. Stamped as it is handed to the links, so a repeated
// keyframe carries the time it is sent again, not the time it was made.
Bytes stampedWithSendTime(const VideoFrameRecord& frame) {
  const auto sinceEpoch = SystemClock::shared().wallNow().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
  return H264SendTimeSEI::stamp(frame.fzhv,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)),
                                frame.pictureChecksum);
}

// The bytes that travel for one record: the record itself on multicast, "FZFR" before it on a
// link, or the tiered packet around it either way (numbered from `tierSequence`). Every record
// leaves with the time it is sent.
SharedBytes wireBytes(const VideoFrameRecord& frame, const std::optional<StreamTier>& tier,
                      bool multicast, std::uint32_t& tierSequence) {
  const Bytes fzhv = stampedWithSendTime(frame);
  if (tier) {
    RelayFramePacket packet{*tier, tierSequence++, RelayFramePacket::nowMicros(), fzhv};
    return makeSharedBytes(packet.pack());
  }
  if (multicast) return makeSharedBytes(fzhv);
  return makeSharedBytes(PeerConnection::packWireFrame(fzhv).wireData);
}

// After streamStart the student starts its pipeline (and, for multicast, joins the group); the
// first keyframe should find it ready rather than be dropped and asked for again.
constexpr std::chrono::milliseconds streamStartSettle{300};
// The link sends the last frames and audio chunks asynchronously, and a stop or a close discards
// what is still queued: let them leave first.
constexpr std::chrono::milliseconds streamEndDrain{100};
constexpr std::chrono::milliseconds audioDrain{150};
constexpr std::chrono::microseconds audioChunkDuration{10'000};
constexpr std::uint8_t audioPacketVersion = 1;
// How often a live stream says the rate it reaches, what it sends and what was asked of it.
constexpr std::chrono::seconds liveReportInterval{5};

std::string megabytes(std::uint64_t bytes) {
  return decimalText(static_cast<double>(bytes) / 1e6, 2) + " MB";
}

// Drops datagrams at random for `--loss`, counting what it drops. It runs on the multicast send
// queue only, so the generator needs no lock.
struct LossSimulation {
  explicit LossSimulation(double percent)
      : probability(percent / 100.0), generator(std::random_device{}()) {}
  bool drop() {
    ++offered;
    if (distribution(generator) >= probability) return false;
    ++dropped;
    return true;
  }
  const double probability;
  std::mt19937 generator;
  std::uniform_real_distribution<double> distribution{0.0, 1.0};
  std::atomic<std::uint64_t> offered{0};
  std::atomic<std::uint64_t> dropped{0};
};

// The `--loss` simulation on a multicast sender; none without multicast or without loss.
std::shared_ptr<LossSimulation> simulateLoss(MulticastTransport* multicast, double lossPercent) {
  if (!multicast || lossPercent <= 0) return nullptr;
  auto loss = std::make_shared<LossSimulation>(lossPercent);
  multicast->setDatagramDropFilterForTesting([loss](ByteView) { return loss->drop(); });
  return loss;
}

// The rate a clip is paced at, and where it came from in the words the user is told.
struct StreamPace {
  double fps;
  std::string origin;
};

StreamPace choosePace(const std::optional<double>& fpsOption, AnnexBReader& clip) {
  if (fpsOption) return {*fpsOption, "from --fps"};
  const auto declared = ClipFrameRate::declaredBy(clip);
  if (!declared) return {TeacherOptions::fallbackFPS, "the clip declares no frame rate"};
  // Timing copied from a container's clock (a tick of 1/1000 s, say) gives a rate no clip is
  // shown at: pacing by it would send the whole clip in a burst.
  if (*declared > TeacherOptions::highestFPS) {
    return {TeacherOptions::fallbackFPS,
            "the clip's timing gives " + shortDecimalText(*declared, 2) + " fps, more than " +
                shortDecimalText(TeacherOptions::highestFPS, 0) + ": --fps sets the rate"};
  }
  return {*declared, "the clip's own rate"};
}

std::vector<std::shared_ptr<TargetLink>> stillConnected(
    std::vector<std::shared_ptr<TargetLink>>& links, TeacherConsole& console) {
  std::vector<std::shared_ptr<TargetLink>> kept;
  for (auto& link : links) {
    if (link->isLost()) {
      console.error(link->label() + ": link lost: " + link->lossReason());
    } else {
      kept.push_back(link);
    }
  }
  return kept;
}

}  // namespace

std::optional<TeacherTool::VideoStream> TeacherTool::startVideoStream() {
  VideoStream stream{connectAsTeacher(), nullptr};
  if (stream.links.empty()) return std::nullopt;
  std::optional<std::string> startPayload;
  if (options_.multicast) {
    stream.multicast = startMulticastSender(MulticastTransport::videoPort);
    startPayload = multicastStart(*stream.multicast);
    if (!startPayload) {
      finishAll(stream.links, CommandType::streamStop);
      stream.multicast->stop();
      return std::nullopt;
    }
  }
  for (const auto& link : stream.links) {
    link->connection().send(message(CommandType::streamStart, startPayload));
  }
  InterruptFlag::sleepFor(streamStartSettle);
  return stream;
}

int TeacherTool::stream() {
  if (options_.live) return streamLive();
  std::string error;
  auto reader = AnnexBReader::open(options_.file, error);
  if (!reader) {
    console_.error(error);
    return exitFailure;
  }
  FrameRecordWriter writer;
  auto nextRecord = [&]() -> std::optional<VideoFrameRecord> {
    while (auto unit = reader->next()) {
      if (auto record = writer.record(*unit)) return record;
    }
    return std::nullopt;
  };
  const StreamPace pace = choosePace(options_.fps, *reader);
  // A clip without a keyframe could never be shown: say so before anyone is told to expect it.
  auto record = nextRecord();
  if (!record) {
    console_.error(options_.file.string() + " holds no H.264 keyframe");
    return exitFailure;
  }

  auto opened = startVideoStream();
  if (!opened) return exitFailure;
  auto& links = opened->links;
  const std::size_t targetTotal = requestedTargets_;
  const std::shared_ptr<MulticastTransport> multicast = opened->multicast;
  const std::shared_ptr<LossSimulation> loss = simulateLoss(multicast.get(), options_.lossPercent);
  console_.progress("streaming " + options_.file.string() + " at " +
                    shortDecimalText(pace.fps, 2) + " fps (" + pace.origin + ")" +
                    (options_.tier ? " as tier " + std::string(label(*options_.tier)) : "") +
                    (options_.multicast ? " over multicast" : "") + "; Ctrl-C stops");

  std::uint32_t tierSequence = 0;
  auto wrap = [&](const VideoFrameRecord& frame) {
    return wireBytes(frame, options_.tier, multicast != nullptr, tierSequence);
  };
  auto sendTo = [&](const std::shared_ptr<TargetLink>& link, const VideoFrameRecord& frame,
                    const SharedBytes& bytes) {
    link->connection().sendPrepackedFrame(bytes, frame.isKeyframe, true);
  };

  Pacer pacer(SystemClock::shared(), pace.fps);
  GroupKeyframeSpacing groupKeyframes(SystemClock::shared());
  std::optional<VideoFrameRecord> lastKeyframe;
  std::uint64_t index = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t resentKeyframes = 0;
  std::uint64_t bytesSent = 0;
  int pass = 0;
  bool allLost = false;
  const auto startedAt = std::chrono::steady_clock::now();

  while (!InterruptFlag::requested()) {
    if (!record) {
      ++pass;
      if (options_.repeat != 0 && pass >= options_.repeat) break;
      reader->rewind();
      record = nextRecord();
      if (!record) break;
    }
    InterruptFlag::sleepFor(pacer.delayBefore(index));
    if (InterruptFlag::requested()) break;

    // A keyframe request is answered with the last keyframe at once, unless this frame is one;
    // a group only when it has not had one lately.
    if (lastKeyframe && !record->isKeyframe) {
      std::vector<std::string> groupAsks;
      for (const auto& link : links) {
        if (link->takeKeyframeRequests() == 0) continue;
        if (multicast) {
          groupAsks.push_back(link->label());
          continue;
        }
        console_.progress(link->label() + " asked for a keyframe: sending the last one again");
        ++resentKeyframes;
        sendTo(link, *lastKeyframe, wrap(*lastKeyframe));
      }
      if (!groupAsks.empty() && groupKeyframes.mayRepeat()) {
        console_.progress(groupAsks.front() +
                          (groupAsks.size() > 1 ? " and " + std::to_string(groupAsks.size() - 1) + " more" : "") +
                          " asked for a keyframe: sending the last one again to the group");
        ++resentKeyframes;
        multicast->send(*wrap(*lastKeyframe));
        groupKeyframes.keyframeSent();
      }
    }

    const SharedBytes bytes = wrap(*record);
    if (multicast) {
      multicast->send(*bytes);
      if (record->isKeyframe) groupKeyframes.keyframeSent();
    } else {
      for (const auto& link : links) sendTo(link, *record, bytes);
    }
    bytesSent += bytes->size();
    if (record->isKeyframe) {
      ++keyframes;
      lastKeyframe = std::move(record);
    }
    ++index;
    record = nextRecord();

    links = stillConnected(links, console_);
    if (links.empty()) {
      allLost = true;
      break;
    }
  }
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt);

  // The last frame is due one period after it went out; the stop follows it, not overtakes it.
  std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(pacer.period(), streamEndDrain));
  finishAll(links, CommandType::streamStop);
  if (multicast) multicast->stop();

  if (writer.skippedBeforeFirstKeyframe() > 0) {
    console_.progress("left out " + countText(writer.skippedBeforeFirstKeyframe(), "picture") +
                      " before the first keyframe");
  }
  std::string summary = "stream: sent " + countText(index, "frame") + " (" +
                        countText(keyframes, "keyframe") + ", " + megabytes(bytesSent) + ") in " +
                        decimalText(elapsed.count(), 1) + " s to " + std::to_string(links.size()) +
                        " of " + countText(targetTotal, "target");
  if (resentKeyframes > 0) {
    summary += "; " + countText(resentKeyframes, "keyframe") + " sent again on request";
  }
  if (loss) {
    summary += "; --loss dropped " + std::to_string(loss->dropped.load()) + " of " +
               countText(loss->offered.load(), "datagram");
  }
  console_.result(summary);
  return allLost || links.size() < targetTotal ? exitFailure : exitSuccess;
}

int TeacherTool::streamLive() {
  std::string error;
  auto reader = AnnexBReader::open(options_.file, error);
  if (!reader) {
    console_.error(error);
    return exitFailure;
  }
  const StreamPace pace = choosePace(options_.fps, *reader);
  auto source = ClipPictureSource::open(std::move(reader), error);
  if (!source) {
    console_.error(options_.file.string() + ": " + error);
    return exitFailure;
  }
  return broadcastLive(*source, pace.fps,
                       "streaming " + options_.file.string() + " live at " +
                           shortDecimalText(pace.fps, 2) + " fps (" + pace.origin + ")",
                       "stream");
}

int TeacherTool::broadcastLive(LivePictureSource& source, double fps, const std::string& what,
                               const std::string& summaryName,
                               std::optional<std::chrono::nanoseconds> duration) {
  // The encoder is opened before anyone is told a stream starts: a machine without libx264
  // fails here, not after the students have put up their broadcast.
  LibavcodecH264Encoder::Settings settings;
  settings.width = source.width();
  settings.height = source.height();
  settings.fps = fps;
  settings.keyframeIntervalSeconds = options_.keyframeIntervalSeconds;
  settings.maxMegabitsPerSecond = options_.maxMegabitsPerSecond;
  std::string error;
  auto encoder = LibavcodecH264Encoder::open(settings, error);
  if (!encoder) {
    console_.error(error);
    return exitFailure;
  }

  auto opened = startVideoStream();
  if (!opened) return exitFailure;
  auto& links = opened->links;
  const std::size_t targetTotal = requestedTargets_;
  const std::shared_ptr<MulticastTransport> multicast = opened->multicast;
  const std::shared_ptr<LossSimulation> loss = simulateLoss(multicast.get(), options_.lossPercent);
  console_.progress(what + (options_.tier ? " as tier " + std::string(label(*options_.tier)) : "") +
                    (options_.multicast ? " over multicast" : "") + ", encoded with " +
                    encoder->description() + "; Ctrl-C stops");

  std::uint32_t tierSequence = 0;
  auto wrap = [&](const VideoFrameRecord& frame) {
    return wireBytes(frame, options_.tier, multicast != nullptr, tierSequence);
  };

  const Clock& clock = SystemClock::shared();
  Pacer pacer(clock, fps);
  // One encoder makes one stream for every target: one keyframe answers the whole room.
  KeyframeRequestLimiter keyframeRequests(clock);
  FrameRecordWriter writer;
  std::optional<OwnPictureChecksums> ownPictures;
  if (options_.pictureChecksums) ownPictures.emplace();
  std::uint64_t index = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t requestedKeyframes = 0;
  std::uint64_t requests = 0;
  std::uint64_t encodeFailures = 0;
  std::uint64_t bytesSent = 0;
  int pass = 0;
  bool allLost = false;
  bool sourceFailed = false;
  const auto startedAt = clock.monotonicNow();

  // The figures of the report since the last one.
  auto reportStart = startedAt;
  std::uint64_t reportFrames = 0;
  std::uint64_t reportBytes = 0;
  std::chrono::nanoseconds reportPictureToLink{0};
  auto report = [&](std::chrono::nanoseconds now) {
    const double seconds = std::chrono::duration<double>(now - reportStart).count();
    if (seconds <= 0) return;
    const auto counts = keyframeRequests.takeCounts();
    const double pictureToLinkMs =
        reportFrames == 0
            ? 0
            : std::chrono::duration<double, std::milli>(reportPictureToLink).count() / reportFrames;
    const std::string line = summaryName + ": " + decimalText(reportFrames / seconds, 1) +
                             " fps, " + decimalText(reportBytes * 8 / seconds / 1e6, 2) +
                             " Mbit/s, " + decimalText(pictureToLinkMs, 1) +
                             " ms from picture to link; keyframe requests " +
                             decimalText(counts.requests / seconds, 1) + "/s, " +
                             countText(counts.keyframesForRequests, "keyframe") + " made for them";
    console_.progress(line);
    DiagLog::log(line);
    reportStart = now;
    reportFrames = 0;
    reportBytes = 0;
    reportPictureToLink = std::chrono::nanoseconds{0};
  };

  while (!InterruptFlag::requested()) {
    InterruptFlag::sleepFor(pacer.delayBefore(index));
    if (InterruptFlag::requested()) break;
    // From here to the link's send call is the time a picture waits in the teacher: capture (or
    // decoding), conversion, encoding, wrapping.
    const auto pictureStart = clock.monotonicNow();
    if (duration && pictureStart - startedAt >= *duration) break;
    auto picture = source.next();
    if (!picture) {
      if (!source.problem().empty()) {
        console_.error(source.problem());
        sourceFailed = true;
        break;
      }
      ++pass;
      if (options_.repeat != 0 && pass >= options_.repeat) break;
      if (!source.rewind()) break;
      picture = source.next();
      if (!picture) break;
    }

    for (const auto& link : links) {
      const std::uint64_t asked = link->takeKeyframeRequests();
      requests += asked;
      keyframeRequests.requested(asked);
    }
    const bool forced = keyframeRequests.keyframeDue();
    auto unit = encoder->encode(*picture, forced);
    auto record = unit ? writer.record(*unit) : std::nullopt;
    if (!record) {
      ++encodeFailures;
      ++index;
      continue;
    }
    keyframeRequests.frameEncoded(record->isKeyframe);
    if (ownPictures) record->pictureChecksum = ownPictures->of(*record);
    const SharedBytes bytes = wrap(*record);
    if (multicast) {
      multicast->send(*bytes);
    } else {
      for (const auto& link : links) {
        link->connection().sendPrepackedFrame(bytes, record->isKeyframe, true);
      }
    }
    const auto handedOver = clock.monotonicNow();
    reportPictureToLink += handedOver - pictureStart;
    bytesSent += bytes->size();
    reportBytes += bytes->size();
    ++reportFrames;
    if (record->isKeyframe) {
      ++keyframes;
      if (forced) ++requestedKeyframes;
    }
    ++index;
    if (handedOver - reportStart >= liveReportInterval) report(handedOver);

    links = stillConnected(links, console_);
    if (links.empty()) {
      allLost = true;
      break;
    }
  }
  const auto endedAt = clock.monotonicNow();
  if (endedAt - reportStart >= std::chrono::seconds(1)) report(endedAt);
  const double elapsed = std::chrono::duration<double>(endedAt - startedAt).count();

  std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(pacer.period(), streamEndDrain));
  finishAll(links, CommandType::streamStop);
  if (multicast) multicast->stop();

  const std::uint64_t sentFrames = index - encodeFailures;
  std::string summary =
      summaryName + ": sent " + countText(sentFrames, "frame") + " (" +
      countText(keyframes, "keyframe") + ", " + megabytes(bytesSent) + ") in " +
      decimalText(elapsed, 1) + " s to " + std::to_string(links.size()) + " of " +
      countText(targetTotal, "target") + "; " +
      decimalText(elapsed > 0 ? sentFrames / elapsed : 0, 1) + " fps of " +
      shortDecimalText(fps, 2) + ", " +
      decimalText(elapsed > 0 ? bytesSent * 8 / elapsed / 1e6 : 0, 2) + " Mbit/s; " +
      countText(requests, "keyframe request") + ", " +
      countText(requestedKeyframes, "keyframe") + " made for them";
  if (encodeFailures > 0) summary += "; " + countText(encodeFailures, "picture") + " failed to encode";
  if (loss) {
    summary += "; --loss dropped " + std::to_string(loss->dropped.load()) + " of " +
               countText(loss->offered.load(), "datagram");
  }
  console_.result(summary);
  return allLost || sourceFailed || links.size() < targetTotal ? exitFailure : exitSuccess;
}

int TeacherTool::audio() {
  std::string error;
  const auto read = WavFile::read(options_.file, error);
  if (!read) {
    console_.error(error);
    return exitFailure;
  }
  const WavFile& wav = *read;
  if (wav.pcm.empty()) {
    console_.error(options_.file.string() + " holds no sound");
    return exitFailure;
  }

  // Over the link the sound travels on an audio side link, which a student keeps apart from its
  // teacher links; over multicast a teacher link tells the student to listen to the group.
  std::vector<std::shared_ptr<TargetLink>> links;
  if (options_.multicast) {
    links = connectAsTeacher();
  } else {
    const auto targets = resolveTargets();
    if (!targets) return exitFailure;
    links = connect(*targets, message(CommandType::hello, "audio"), false);
    if (links.empty()) console_.error("no target could be reached");
  }
  if (links.empty()) return exitFailure;
  const std::size_t targetTotal = requestedTargets_;

  std::shared_ptr<MulticastTransport> multicast;
  if (options_.multicast) {
    multicast = startMulticastSender(MulticastTransport::audioPort);
    const auto startPayload = multicastStart(*multicast);
    if (!startPayload) {
      finishAll(links, CommandType::streamStop);
      multicast->stop();
      return exitFailure;
    }
    for (const auto& link : links) {
      link->connection().send(message(CommandType::streamStart, startPayload));
    }
    InterruptFlag::sleepFor(streamStartSettle);
  }

  const std::size_t chunkFrames = wav.framesPerChunk(audioChunkDuration);
  const std::size_t chunkBytes = chunkFrames * wav.bytesPerFrame();
  const std::size_t chunkCount = (wav.pcm.size() + chunkBytes - 1) / chunkBytes;
  const double chunkNanoseconds = static_cast<double>(chunkFrames) * 1e9 / wav.format.sampleRate;
  const std::string kind = options_.legacyAudio ? "FZAU" : "APAU";
  console_.progress("playing " + options_.file.string() + " (" + decimalText(wav.durationSeconds(), 2) +
                    " s, " + decimalText(wav.format.sampleRate, 0) + " Hz, " +
                    std::to_string(wav.format.channels) + " ch, " +
                    std::to_string(wav.format.bits) + "-bit" + (wav.format.isFloat ? " float" : "") +
                    ") as " + kind + " in chunks of " + std::to_string(chunkFrames) + " frames" +
                    (multicast ? " over multicast" : ""));

  Pacer pacer(SystemClock::shared(), 1e9 / chunkNanoseconds);
  const std::uint64_t firstPts = AirPlayClock::nowNanoseconds();
  std::uint64_t sent = 0;
  std::uint16_t sequence = 0;
  int pass = 0;
  bool allLost = false;
  while (!InterruptFlag::requested() && !allLost) {
    for (std::size_t chunk = 0; chunk < chunkCount && !InterruptFlag::requested(); ++chunk) {
      InterruptFlag::sleepFor(pacer.delayBefore(sent));
      if (InterruptFlag::requested()) break;
      const std::size_t begin = chunk * chunkBytes;
      const ByteView pcm =
          ByteView(wav.pcm).subspan(begin, std::min(chunkBytes, wav.pcm.size() - begin));
      Bytes packet;
      if (options_.legacyAudio) {
        packet = RawAudioPacket::pack(pcm, wav.format);
      } else {
        AirPlayAudioPacket timestamped;
        timestamped.version = audioPacketVersion;
        timestamped.sequenceNumber = sequence++;
        timestamped.ptsNanoseconds =
            firstPts + static_cast<std::uint64_t>(std::llround(static_cast<double>(sent) * chunkNanoseconds));
        timestamped.sampleRate = wav.format.sampleRate;
        timestamped.channels = wav.format.channels;
        timestamped.bits = wav.format.bits;
        timestamped.isFloat = wav.format.isFloat;
        timestamped.isInterleaved = true;
        timestamped.pcm.assign(pcm.begin(), pcm.end());
        packet = timestamped.pack();
      }
      if (multicast) {
        multicast->send(std::move(packet));
      } else {
        const SharedBytes shared = makeSharedBytes(std::move(packet));
        for (const auto& link : links) link->connection().sendPrepackedAudio(shared);
      }
      ++sent;
      if (sent % 100 == 0) {
        links = stillConnected(links, console_);
        if (links.empty()) {
          allLost = true;
          break;
        }
      }
    }
    ++pass;
    if (options_.repeat != 0 && pass >= options_.repeat) break;
  }

  std::this_thread::sleep_for(audioDrain);
  links = stillConnected(links, console_);
  // A student that cannot play sound (no sound device) answers its audio link so: it was sent
  // there, but not heard.
  std::size_t played = links.size();
  if (!multicast) {
    for (const auto& link : links) {
      const auto answer = link->waitFor(CommandType::helloAck, std::chrono::milliseconds(0));
      if (const auto reason = answer ? answer->audioUnavailableReason() : std::nullopt) {
        console_.error(link->label() + ": cannot play the sound: " + *reason);
        --played;
      }
    }
  }
  if (multicast) {
    finishAll(links, CommandType::streamStop);
    multicast->stop();
  } else {
    for (const auto& link : links) link->close(options_.timeout);
  }
  console_.result("audio: sent " + countText(sent, "chunk") + " (" +
                  decimalText(static_cast<double>(sent) * chunkNanoseconds / 1e9, 2) + " s) as " +
                  kind + " to " + std::to_string(played) + " of " +
                  countText(targetTotal, "target"));
  return allLost || played < targetTotal ? exitFailure : exitSuccess;
}

}  // namespace orvessa
