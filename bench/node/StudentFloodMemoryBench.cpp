// Resident memory of the real headless student while a peer sends 4096x2304 keyframes far faster
// than it can decode them, against its idle memory in the same run. One student per flood:
//
//   link                over the teacher link (no PIN), as fast as TCP takes them, then
//                       "streamStop";
//   multicast-stranger  a class with PIN and TLS: the teacher (with the PIN, from 127.0.0.1)
//                       starts the multicast stream, a host with no PIN floods the video group
//                       from 127.0.0.2;
//   multicast-teacher   the same class, the flood now from the teacher's own address.
//
// Each prints idle, the peak of the first and of the last third of the flood, the memory at the
// flood's end and three seconds after "streamStop" (sent a second after the flood, once nothing is
// on its way), and the student's own log lines about what it dropped. Targets: the flood's peak at most
// `maxFloodGrowthMB` above idle, no growth from the first third to the last beyond
// `maxLateGrowthMB`, and after the stop at most `maxRetainedMB` above idle. A flood that passes
// idle + `safetyCapMB` is cut short (and misses its target).
//
// The multicast floods join a group, so they run only inside the private network namespace:
// started anywhere else with them, the program runs itself again through scripts/netns-run.sh.
//   build/bench/bench_StudentFloodMemoryBench [link|multicast|all] [FLOOD_SECONDS]

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "control/ClassroomContext.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerTransport.h"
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

constexpr double maxFloodGrowthMB = 384;
constexpr double maxLateGrowthMB = 64;
constexpr double maxRetainedMB = 48;
constexpr double safetyCapMB = 2048;
constexpr const char* classroomPIN = "2468";
constexpr const char* strangerAddress = "127.0.0.2";

enum class Flood { link, multicastStranger, multicastTeacher };

const char* nameOf(Flood flood) {
  switch (flood) {
    case Flood::link:
      return "link";
    case Flood::multicastStranger:
      return "multicast-stranger";
    case Flood::multicastTeacher:
      return "multicast-teacher";
  }
  return "?";
}

bool isMulticast(Flood flood) { return flood != Flood::link; }

// The classroom settings of this process's own links and messages.
void useTeacherPIN(bool withPIN) {
  std::vector<std::string> arguments = {"teacher"};
  if (withPIN) arguments.insert(arguments.end(), {"--classroom-pin", classroomPIN});
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      arguments, std::make_shared<MemoryPreferenceStore>(), SystemClock::shared()));
}

CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "bench-teacher", "Bench", std::move(payload));
}

// The first and the last line of `log` mentioning each of `topics`.
std::vector<std::string> linesAbout(const std::string& log, std::vector<std::string> topics) {
  std::vector<std::string> found;
  for (const auto& topic : topics) {
    std::vector<std::string> matching;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(topic) != std::string::npos) matching.push_back(line);
    }
    if (matching.empty()) continue;
    found.push_back(matching.front());
    if (matching.size() > 1) found.push_back(matching.back());
  }
  return found;
}

struct Figures {
  double idleMB = 0;
  double firstThirdPeakMB = 0;
  double lastThirdPeakMB = 0;
  double floodEndMB = 0;
  double afterStopMB = 0;
  double floodSeconds = 0;
  std::size_t framesOffered = 0;
  bool capped = false;
  // What the student's diagnostic log says about what it took and dropped.
  std::vector<std::string> studentsDropLines;

  double peakMB() const { return std::max(firstThirdPeakMB, lastThirdPeakMB); }
  bool met() const {
    return !capped && peakMB() - idleMB <= maxFloodGrowthMB &&
           lastThirdPeakMB - firstThirdPeakMB <= maxLateGrowthMB &&
           afterStopMB - idleMB <= maxRetainedMB;
  }
};

// Offers one frame to whichever path the flood uses.
class FloodSender {
 public:
  FloodSender(Flood flood, TeacherLink& link, const Bytes& record) : flood_(flood), link_(link) {
    if (!isMulticast(flood)) {
      auto wire = PeerConnection::packWireFrame(record);
      wire_ = makeSharedBytes(std::move(wire.wireData));
      return;
    }
    record_ = record;
    multicast_ = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
    const std::optional<std::string> from =
        flood == Flood::multicastStranger ? std::optional<std::string>(strangerAddress)
                                          : std::nullopt;
    multicast_->startSender(MulticastTransport::videoPort, std::nullopt, from);
  }
  ~FloodSender() {
    if (multicast_) multicast_->stop();
  }
  FloodSender(const FloodSender&) = delete;
  FloodSender& operator=(const FloodSender&) = delete;

  // The link and the multicast sender both refuse what their queue cannot take: the student gets
  // frames as fast as the path carries them.
  void offer() {
    if (multicast_) {
      multicast_->send(record_);
    } else {
      link_.link().sendPrepackedFrame(wire_, true, true);
    }
  }

 private:
  Flood flood_;
  TeacherLink& link_;
  SharedBytes wire_;
  Bytes record_;
  std::shared_ptr<MulticastTransport> multicast_;
};

Figures run(Flood flood, const std::vector<H264TestFrame>& clip, int floodSeconds) {
  TempDir home;
  Figures figures;
  const bool classWithPIN = isMulticast(flood);
  std::vector<std::string> arguments;
  if (classWithPIN) arguments = {"--classroom-pin", classroomPIN, "--enable-tls"};
  StudentProcess student(home.path(), arguments);
  if (!student.waitForLine("正在監聽")) {
    std::printf("%s: the student did not start\n", nameOf(flood));
    figures.capped = true;
    return figures;
  }
  std::this_thread::sleep_for(3s);
  figures.idleMB = student.residentKilobytes() / 1024.0;

  useTeacherPIN(classWithPIN);
  TeacherLink link(student.port(), classWithPIN ? PeerTransport::webSocketParameters()
                                                : PeerLinkParameters{});
  if (!link.waitFor(CommandType::hello)) {
    std::printf("%s: no greeting from the student\n", nameOf(flood));
    figures.capped = true;
    return figures;
  }
  link.send(teacher(CommandType::streamStart,
                    isMulticast(flood) ? std::optional<std::string>("multicast") : std::nullopt));
  if (isMulticast(flood)) {
    student.waitForLine("組播畫面與音訊接收已啟動");
    std::this_thread::sleep_for(300ms);  // the receive threads join just after the line
  }

  std::vector<std::unique_ptr<FloodSender>> senders;
  for (const auto& frame : clip) {
    senders.push_back(std::make_unique<FloodSender>(flood, link, frame.record()));
  }

  const auto start = SteadyClock::now();
  const double third = floodSeconds / 3.0;
  auto nextSample = start;
  for (std::size_t frame = 0;; ++frame) {
    const auto now = SteadyClock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (elapsed >= floodSeconds) break;
    senders[frame % senders.size()]->offer();
    ++figures.framesOffered;
    if (now >= nextSample) {
      nextSample = now + 100ms;
      const double residentMB = student.residentKilobytes() / 1024.0;
      if (elapsed < third) figures.firstThirdPeakMB = std::max(figures.firstThirdPeakMB, residentMB);
      if (elapsed >= floodSeconds - third) {
        figures.lastThirdPeakMB = std::max(figures.lastThirdPeakMB, residentMB);
      }
      if (residentMB - figures.idleMB > safetyCapMB) {
        figures.capped = true;
        break;
      }
    }
    // About 1000 offers a second: far beyond what decoding keeps up with, and each path drops
    // what it cannot carry at once.
    std::this_thread::sleep_for(1ms);
  }
  figures.floodSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  figures.floodEndMB = student.residentKilobytes() / 1024.0;
  senders.clear();
  // What is still on its way would start a new stream after the stop (a keyframe on the link
  // does): the stop comes once the paths are quiet, so the last figure is what the stream left.
  std::this_thread::sleep_for(1s);
  link.send(teacher(CommandType::streamStop));
  std::this_thread::sleep_for(3s);
  figures.afterStopMB = student.residentKilobytes() / 1024.0;
  figures.studentsDropLines = linesAbout(student.diagnosticLog(), {"丟棄", "只接收"});
  useTeacherPIN(false);
  return figures;
}

void print(Flood flood, const Figures& f) {
  std::printf("%-19s idle %7.1f MB | flood %4.1f s, %zu frames offered: first third peak %7.1f MB, "
              "last third peak %7.1f MB, at end %7.1f MB%s | 3 s after streamStop %7.1f MB\n",
              nameOf(flood), f.idleMB, f.floodSeconds, f.framesOffered, f.firstThirdPeakMB,
              f.lastThirdPeakMB, f.floodEndMB, f.capped ? " (CUT SHORT at the safety cap)" : "",
              f.afterStopMB);
  std::printf("%-19s peak - idle %+.1f MB (target <= %.0f), last - first third %+.1f MB "
              "(target <= %.0f), after stop - idle %+.1f MB (target <= %.0f): %s\n",
              "", f.peakMB() - f.idleMB, maxFloodGrowthMB, f.lastThirdPeakMB - f.firstThirdPeakMB,
              maxLateGrowthMB, f.afterStopMB - f.idleMB, maxRetainedMB,
              f.met() ? "target met" : "TARGET MISSED");
  for (const auto& line : f.studentsDropLines) std::printf("%-19s student: %s\n", "", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "link";
  const int floodSeconds = argc > 2 ? std::max(6, std::atoi(argv[2])) : 12;
  std::vector<Flood> floods;
  if (which == "link" || which == "all") floods.push_back(Flood::link);
  if (which == "multicast" || which == "all") {
    floods.push_back(Flood::multicastStranger);
    floods.push_back(Flood::multicastTeacher);
  }
  if (floods.empty()) {
    std::printf("usage: %s [link|multicast|all] [FLOOD_SECONDS]\n", argv[0]);
    return 2;
  }
  const bool needsNamespace = std::any_of(floods.begin(), floods.end(), isMulticast);
  if (needsNamespace && !isInsidePrivateNetworkNamespace()) {
    orvessa::test::reexecInsidePrivateNetworkNamespace(argv, ORVESSA_SOURCE_DIR);
    std::printf("the multicast floods need the private network namespace (root)\n");
    return 1;
  }

  TempDir clipFolder;
  std::printf("making 4096x2304 keyframes with ffmpeg...\n");
  const auto clip = makeH264TestClip("testsrc2=size=4096x2304:rate=30", 8, 1,
                                     clipFolder / "clip.h264", "-preset ultrafast");
  std::size_t bytes = 0;
  for (const auto& frame : clip) bytes += frame.record().size();
  std::printf("%zu keyframes, %.2f MB each on average\n", clip.size(),
              clip.empty() ? 0.0 : bytes / 1048576.0 / clip.size());

  bool met = true;
  for (const Flood flood : floods) {
    const Figures figures = run(flood, clip, floodSeconds);
    print(flood, figures);
    met = met && figures.met();
  }
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
