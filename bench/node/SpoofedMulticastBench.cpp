// The spoofed-multicast attack on the real headless student, in a class with PIN and TLS: a
// stranger on the group sends its own 160x120 keyframes and sound, from 127.0.0.1, the address
// of the teacher's link (what a raw socket forging the teacher's source gives on a LAN), as fast
// as its senders take them, for FLOOD_SECONDS; a second after it began, the teacher streams a
// 320x240 clip at 30 frames a second from the same address. Two runs, one student each:
//
//   plain   the teacher's "streamStart" is plain "multicast": the baseline, today's attack;
//   signed  the teacher's stream is signed (a nonce in its "streamStart", a tag on every
//           datagram), as orvessa-teacher does whenever it has a PIN.
//
// Each prints what the stranger offered, how long after its first datagram its first picture was
// shown (headless, the student names the first picture of a stream in its log) and whether its
// sound played, and the student's last video statistics: frames that reached the pipeline
// against the teacher's frames sent, pictures shown, datagrams dropped before reassembly.
// Targets for the signed run: no frame of the stranger reaches the pipeline (received <= the
// teacher's frames), no picture or sound of the stranger, and at least 0.8 of the teacher's
// frames shown.
//
// It joins a group, so it runs only inside the private network namespace: started anywhere else,
// the program runs itself again through scripts/netns-run.sh.
//   build/bench/bench_SpoofedMulticastBench [FLOOD_SECONDS]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/StreamStartPayload.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerTransport.h"
#include "packets/AirPlayAudioPacket.h"
#include "playback/H264TestClip.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "support/MemoryPreferenceStore.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* classroomPIN = "spoofed-multicast-2468";
constexpr double teacherFPS = 30;
constexpr double minShownShare = 0.8;

void useTeacherPIN(bool withPIN) {
  std::vector<std::string> arguments = {"teacher"};
  if (withPIN) arguments.insert(arguments.end(), {"--classroom-pin", classroomPIN});
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      arguments, std::make_shared<MemoryPreferenceStore>(), SystemClock::shared()));
}

CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "bench-teacher", "Bench", std::move(payload));
}

Bytes soundChunk(std::uint16_t sequence) {
  AirPlayAudioPacket packet;
  packet.version = 1;
  packet.sequenceNumber = sequence;
  packet.ptsNanoseconds = 1'000'000'000ULL + sequence * 10'000'000ULL;
  packet.sampleRate = 48000;
  packet.channels = 2;
  packet.bits = 16;
  packet.isInterleaved = true;
  packet.pcm.assign(1920, 0x11);
  return packet.pack();
}

// A figure of the video pipeline's last statistics line, or -1.
long long lastVideoFigure(const std::string& log, const std::string& name) {
  const auto line = log.rfind("影像統計 ");
  if (line == std::string::npos) return -1;
  const auto at = log.find(" " + name + "=", line);
  if (at == std::string::npos || at > log.find('\n', line)) return -1;
  return std::atoll(log.c_str() + at + name.size() + 2);
}

// A sender from the teacher's address that counts the datagrams it puts on the wire.
struct CountingSender {
  CountingSender(std::uint16_t port) {
    transport->startSender(port, std::nullopt, "127.0.0.1");
    transport->setDatagramDropFilterForTesting([this](ByteView) {
      datagrams.fetch_add(1, std::memory_order_relaxed);
      return false;
    });
  }
  ~CountingSender() { transport->stop(); }
  std::shared_ptr<MulticastTransport> transport =
      MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  std::atomic<std::uint64_t> datagrams{0};
};

struct Figures {
  std::size_t strangerFramesOffered = 0;
  std::size_t strangerSoundsOffered = 0;
  std::uint64_t strangerDatagrams = 0;
  std::size_t teacherFrames = 0;
  std::optional<double> strangerPictureAfterMs;
  bool strangerSoundPlayed = false;
  long long received = -1, shown = -1, droppedBehindDecoder = -1, droppedStrangerDatagrams = -1;
  std::string firstPicture;
  bool started = true;

  double shownShare() const { return teacherFrames ? double(std::max(0LL, shown)) / teacherFrames : 0; }
  bool met() const {
    return started && !strangerPictureAfterMs && !strangerSoundPlayed && received >= 0 &&
           received <= static_cast<long long>(teacherFrames) && shownShare() >= minShownShare;
  }
};

Figures run(bool signedStream, const std::vector<H264TestFrame>& clip,
            const std::vector<H264TestFrame>& strangersClip, int floodSeconds) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  TempDir home;
  Figures figures;
  StudentProcess student(home.path(), {"--classroom-pin", classroomPIN, "--enable-tls"});
  useTeacherPIN(true);
  if (!student.waitForLine("正在監聽")) {
    figures.started = false;
    return figures;
  }
  TeacherLink link(student.port(), PeerTransport::webSocketParameters());
  if (!link.waitFor(CommandType::hello)) {
    figures.started = false;
    return figures;
  }
  const MulticastStreamKey stream{*ClassroomAuth::derivedKeyData(classroomPIN),
                                  MulticastStreamKey::newNonce()};
  link.send(teacher(CommandType::streamStart, signedStream
                                                  ? StreamStartPayload::signedMulticast(stream.nonce)
                                                  : std::string("multicast")));
  student.waitForLine("組播畫面與音訊接收已啟動");
  std::this_thread::sleep_for(300ms);  // the receive threads join just after the line

  CountingSender strangersVideo(MulticastTransport::videoPort);
  CountingSender strangersSound(MulticastTransport::audioPort);
  auto teachersVideo = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  teachersVideo->startSender(MulticastTransport::videoPort, std::nullopt, "127.0.0.1");
  if (signedStream) teachersVideo->signDatagrams(stream);
  std::vector<Bytes> strangersFrames;
  for (const auto& frame : strangersClip) strangersFrames.push_back(frame.record());

  std::atomic<bool> flooding{true};
  std::thread stranger([&] {
    std::uint16_t sequence = 0;
    while (flooding.load()) {
      strangersVideo.transport->send(strangersFrames[figures.strangerFramesOffered++ % strangersFrames.size()]);
      strangersSound.transport->send(soundChunk(sequence++));
      ++figures.strangerSoundsOffered;
      std::this_thread::sleep_for(200us);
    }
  });
  const auto start = SteadyClock::now();
  const auto teacherStart = start + 1s;
  const auto end = start + std::chrono::seconds(floodSeconds);
  const auto period = std::chrono::duration<double>(1.0 / teacherFPS);
  std::size_t next = 0;
  while (SteadyClock::now() < end) {
    const auto now = SteadyClock::now();
    if (now >= teacherStart &&
        now >= teacherStart + std::chrono::duration_cast<SteadyClock::duration>(period * next)) {
      teachersVideo->send(clip[next % clip.size()].record());
      ++next;
    }
    if (!figures.strangerPictureAfterMs &&
        student.diagnosticLog().find("broadcast picture 160x120 shown") != std::string::npos) {
      figures.strangerPictureAfterMs =
          std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    }
    std::this_thread::sleep_for(2ms);
  }
  flooding.store(false);
  stranger.join();
  figures.teacherFrames = next;
  figures.strangerDatagrams = strangersVideo.datagrams.load() + strangersSound.datagrams.load();
  std::this_thread::sleep_for(1500ms);  // the statistics line after the last frame
  const std::string log = student.diagnosticLog();
  figures.strangerSoundPlayed = log.find("音訊播放狀態: 收到=") != std::string::npos;
  figures.received = lastVideoFigure(log, "received");
  figures.shown = lastVideoFigure(log, "shown");
  figures.droppedBehindDecoder = lastVideoFigure(log, "droppedBehindDecoder");
  figures.droppedStrangerDatagrams = lastVideoFigure(log, "droppedStrangerDatagrams");
  const auto first = log.find("Headless display: broadcast picture ");
  if (first != std::string::npos) {
    figures.firstPicture = log.substr(first + 36, log.find(' ', first + 36) - first - 36);
  }
  teachersVideo->stop();
  link.send(teacher(CommandType::streamStop));
  std::this_thread::sleep_for(200ms);
  useTeacherPIN(false);
  return figures;
}

void print(const char* name, const Figures& f) {
  if (!f.started) {
    std::printf("%-7s the student or its link did not start\n", name);
    return;
  }
  std::printf("%-7s stranger: %zu frames and %zu sound chunks offered, %llu datagrams sent; "
              "teacher: %zu frames\n",
              name, f.strangerFramesOffered, f.strangerSoundsOffered,
              static_cast<unsigned long long>(f.strangerDatagrams), f.teacherFrames);
  std::printf("%-7s first picture shown %s; stranger's picture %s; stranger's sound %s\n", "",
              f.firstPicture.empty() ? "none" : f.firstPicture.c_str(),
              f.strangerPictureAfterMs
                  ? ("shown " + std::to_string(std::lround(*f.strangerPictureAfterMs)) +
                     " ms after its first datagram").c_str()
                  : "never shown",
              f.strangerSoundPlayed ? "played" : "not played");
  std::printf("%-7s student: received=%lld (teacher sent %zu) shown=%lld (%.2f of the teacher's) "
              "droppedBehindDecoder=%lld droppedStrangerDatagrams=%lld\n",
              "", f.received, f.teacherFrames, f.shown, f.shownShare(), f.droppedBehindDecoder,
              f.droppedStrangerDatagrams);
}

}  // namespace

int main(int argc, char** argv) {
  const int floodSeconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  if (!isInsidePrivateNetworkNamespace()) {
    orvessa::test::reexecInsidePrivateNetworkNamespace(argv, ORVESSA_SOURCE_DIR);
    std::printf("this benchmark needs the private network namespace (root)\n");
    return 1;
  }
  TempDir clipFolder;
  const auto clip = makeH264TestClip("testsrc=size=320x240:rate=30", 60, 30, clipFolder / "teacher.h264");
  const auto strangersClip =
      makeH264TestClip("testsrc2=size=160x120:rate=30", 8, 1, clipFolder / "stranger.h264");

  const Figures plain = run(false, clip, strangersClip, floodSeconds);
  print("plain", plain);
  const Figures signedRun = run(true, clip, strangersClip, floodSeconds);
  print("signed", signedRun);
  std::printf("signed: %s (no frame, picture or sound of the stranger; >= %.1f of the teacher's "
              "frames shown)\n",
              signedRun.met() ? "target met" : "TARGET MISSED", minShownShare);
  return signedRun.met() ? 0 : 1;
}
