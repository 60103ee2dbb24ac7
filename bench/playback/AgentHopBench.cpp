// The service -> agent hop: a 1920x1080 30 fps H.264 stream decoded in one process, against the
// same stream forwarded by a service process (AgentMediaForwarder) over the local channel (a Unix
// stream socket carrying the link's messages) to an agent process whose AgentMediaReceiver feeds
// its own pipeline, which decodes it. All three run as child processes of
// this program, paced at 30 frames a second from frames already in memory, so their CPU time is
// measured alike (wait4) and the one difference is the hop.
//
// Targets: CPU time of service and agent together at most 1.1 x the one process's; the hop's
// p99 added latency (the service's forwarder is handed a frame -> the agent's receiver hands it
// to the pipeline) below
// 2 ms. Also shown: ingest-to-picture latency in both set-ups. Each end carries its link on its
// own short-slice thread (AgentLinkThread), as the programs do; `--shared-pool` carries them on the
// shared worker pool instead, to show what that thread is for. `--hop-only` runs the hop with an
// agent that decodes nothing, to tell the channel's own latency from the wait for a core that the
// agent's decoder causes.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/playback/H264TestClip.h"
#include "net/PeerConnection.h"
#include "net/UnixStreamTransport.h"
#include "node/AgentLinkThread.h"
#include "node/AgentMediaForwarder.h"
#include "node/AgentMediaReceiver.h"
#include "node/BroadcastMedia.h"
#include "node/LocalBroadcastMedia.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace {

using namespace orvessa;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for all three processes

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int framesPerSecond = 30;
constexpr int clipSeconds = 20;
constexpr int frameCount = framesPerSecond * clipSeconds;
constexpr double cpuTarget = 1.1;
constexpr double latencyTargetMs = 2.0;

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Names a frame record, so the agent's frames are matched to the service's even when the link
// dropped some (an agent that fell behind on a loaded machine).
long long fingerprint(ByteView record) {
  return static_cast<long long>(
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(record.data()), record.size())) >> 1);
}

std::vector<Bytes> loadRecords(const std::string& clip) {
  std::ifstream in(clip, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> records;
  for (const auto& frame : test::splitAccessUnits(stream)) records.push_back(frame.record());
  return records;
}

// Frame i is due at start + i/30 s.
void waitForSlot(Clock::time_point start, int index) {
  std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * index / framesPerSecond));
}

// Decodes whatever `ingest` is given, noting when each picture is out.
struct Decoding {
  std::shared_ptr<StudentVideoPipeline> pipeline = StudentVideoPipeline::create(WorkerPool::shared());
  std::mutex lock;
  std::condition_variable changed;
  std::vector<long long> deliveredAt;

  Decoding() {
    pipeline->init([] { return std::uint64_t{1}; }, nullptr, [this](VideoImageRef, std::uint64_t) {
      std::lock_guard guard(lock);
      deliveredAt.push_back(nowNs());
      changed.notify_all();
    });
  }
  // Waits until `count` pictures are out, or none has come for three seconds (a decoder that
  // fell behind on a loaded machine drops frames, as it would in the classroom).
  void waitForAll(std::size_t count) {
    std::unique_lock guard(lock);
    std::size_t seen = deliveredAt.size();
    while (seen < count) {
      changed.wait_for(guard, std::chrono::seconds(3), [&] { return deliveredAt.size() > seen; });
      if (deliveredAt.size() == seen) break;
      seen = deliveredAt.size();
    }
  }
};

// The agent's media as its receiver feeds it: notes when each frame arrives, then hands it to the
// pipeline (none: the frame goes no further).
struct Arrivals : BroadcastMedia {
  explicit Arrivals(std::shared_ptr<BroadcastMedia> next) : next(std::move(next)) {}
  std::shared_ptr<BroadcastMedia> next;
  std::mutex lock;
  std::vector<long long> receivedAt, receivedNames;

  void setEvents(Events events) override {
    if (next) next->setEvents(std::move(events));
  }
  void ingestFrame(Bytes record, std::uint64_t timestampUs) override {
    const long long at = nowNs();
    const long long name = fingerprint(record);
    {
      std::lock_guard guard(lock);
      receivedAt.push_back(at);
      receivedNames.push_back(name);
    }
    if (next) next->ingestFrame(std::move(record), timestampUs);
  }
  void playAudio(ByteView, const AudioFormatInfo&) override {}
  void playAirPlayAudio(const AirPlayAudioPacket&) override {}
  void startUnicastVideo() override {}
  void startMulticastVideo() override {}
  void acceptMulticastVideoFrom(MulticastAdmission) override {}
  MulticastSenderCensus takeMulticastVideoSenderCensus() override { return {}; }
  void stopVideo() override {}
};

void writeTimes(const char* name, const std::vector<long long>& times) {
  std::printf("%s", name);
  for (long long t : times) std::printf(" %lld", t);
  std::printf("\n");
}

int runSingle(const std::string& clip) {
  const auto records = loadRecords(clip);
  Decoding decoding;
  std::vector<long long> ingestAt;
  const auto start = Clock::now();
  for (int i = 0; i < static_cast<int>(records.size()); ++i) {
    waitForSlot(start, i);
    ingestAt.push_back(nowNs());
    decoding.pipeline->ingestFrame(records[i], 0);
  }
  decoding.waitForAll(records.size());
  writeTimes("sent", ingestAt);
  std::lock_guard guard(decoding.lock);
  writeTimes("delivered", decoding.deliveredAt);
  return 0;
}

// The pool that carries one end's link: its own thread, or the shared pool's workers.
WorkerPool& linkPool(bool sharedPool) {
  if (sharedPool) return WorkerPool::shared();
  static std::unique_ptr<WorkerPool> own = AgentLinkThread::make();
  return *own;
}

int runService(const std::string& clip, const std::string& socketPath, bool sharedPool) {
  const auto records = loadRecords(clip);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening, 1) != 0) {
    return 2;
  }
  pollfd ready{listening, POLLIN, 0};
  if (::poll(&ready, 1, 10'000) != 1) return 3;
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);

  WorkerPool& pool = linkPool(sharedPool);
  auto io = pool.makeStrandQueue("service.agent.io");
  auto link = PeerConnection::make(PeerConnection::Mode::server, UnixStreamTransport::makeServer(io, fd),
                                   io, WorkerPool::shared().makeQueue("service.main"), pool);
  std::mutex lock;
  std::condition_variable changed;
  bool isReady = false;
  PeerLink::Callbacks callbacks;
  callbacks.onStateChange = [&](const TransportState& state) {
    std::lock_guard guard(lock);
    isReady = state.isReady();
    changed.notify_all();
  };
  link->setCallbacks(callbacks);
  link->start();
  {
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return isReady; })) return 4;
  }
  AgentMediaForwarder forwarder(pool.clock());
  forwarder.serve(link);
  std::vector<long long> sentAt, sentNames;
  for (const auto& record : records) sentNames.push_back(fingerprint(record));
  const auto start = Clock::now();
  for (int i = 0; i < static_cast<int>(records.size()); ++i) {
    waitForSlot(start, i);
    // The copy a link's callback hands the node, made before the clock starts.
    Bytes record = records[i];
    sentAt.push_back(nowNs());
    forwarder.ingestFrame(std::move(record), 0);
  }
  // Room for the last frames to leave before the channel closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  link->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  writeTimes("sent", sentAt);
  writeTimes("names", sentNames);
  return 0;
}

int runAgent(const std::string& socketPath, bool decode, bool sharedPool) {
  while (!std::filesystem::exists(socketPath)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // listening, not only bound
  Decoding decoding;
  WorkerPool& pool = linkPool(sharedPool);
  auto io = pool.makeStrandQueue("agent.io");
  auto link = PeerConnection::make(PeerConnection::Mode::client,
                                   UnixStreamTransport::makeClient(io, socketPath), io,
                                   WorkerPool::shared().makeQueue("agent.main"), pool);
  auto arrivals = std::make_shared<Arrivals>(
      decode ? std::make_shared<LocalBroadcastMedia>(decoding.pipeline, std::weak_ptr<BroadcastAudioPlayer>())
             : nullptr);
  auto receiver = AgentMediaReceiver::create(arrivals);
  std::mutex& lock = arrivals->lock;
  std::condition_variable changed;
  bool lost = false;
  PeerLink::Callbacks callbacks;
  receiver->attach(link, callbacks);
  callbacks.onConnectionLost = [&] {
    std::lock_guard guard(lock);
    lost = true;
    changed.notify_all();
  };
  link->setCallbacks(callbacks);
  link->start();
  {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(clipSeconds + 30), [&] { return lost; });
  }
  std::size_t count;
  {
    std::lock_guard guard(lock);
    count = arrivals->receivedAt.size();
  }
  if (decode) decoding.waitForAll(count);
  std::lock_guard guard(lock);
  writeTimes("received", arrivals->receivedAt);
  writeTimes("names", arrivals->receivedNames);
  std::lock_guard decoded(decoding.lock);
  writeTimes("delivered", decoding.deliveredAt);
  return 0;
}

struct Child {
  pid_t pid = -1;
  bool ok = false;
  double cpuSeconds = 0;
};

pid_t spawn(const std::vector<std::string>& arguments, const std::string& outputFile) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen(outputFile.c_str(), "w", stdout) == nullptr) _exit(126);
    ::execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  return pid;
}

Child reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Child{pid, WIFEXITED(status) && WEXITSTATUS(status) == 0,
               seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

std::vector<long long> readTimes(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) != 0 && line != name) continue;
    std::vector<long long> times;
    std::istringstream values(line.substr(name.size()));
    long long t = 0;
    while (values >> t) times.push_back(t);
    return times;
  }
  return {};
}

// Milliseconds between matching entries (the n-th of each), sorted.
std::vector<double> gaps(const std::vector<long long>& from, const std::vector<long long>& to) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(from.size(), to.size()); ++i) out.push_back((to[i] - from[i]) / 1e6);
  std::sort(out.begin(), out.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool sharedPool = std::find(argv, argv + argc, std::string_view("--shared-pool")) != argv + argc;
  if (mode == "--single" && argc >= 3) return runSingle(argv[2]);
  if (mode == "--service" && argc >= 4) return runService(argv[2], argv[3], sharedPool);
  if (mode == "--agent" && argc >= 3) return runAgent(argv[2], true, sharedPool);
  // The hop alone, the agent decoding nothing: tells the channel's own latency from the wait for
  // a core that the agent's decoder threads cause on a small machine.
  if (mode == "--agent-without-decoding" && argc >= 3) return runAgent(argv[2], false, sharedPool);
  const bool hopOnly = std::find(argv, argv + argc, std::string_view("--hop-only")) != argv + argc;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string poolArgument = sharedPool ? "--shared-pool" : "--own-thread";
  std::printf("links carried by %s\n", sharedPool ? "the shared worker pool" : "their own short-slice thread");

  const auto folder = std::filesystem::temp_directory_path() /
                      ("orvessa-bench-agenthop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto clip = folder / "clip.h264";
  std::printf("encoding %d frames of %dx%d at %d fps with libx264...\n", frameCount, width, height,
              framesPerSecond);
  test::encodeWithFFmpeg("testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                             ":rate=" + std::to_string(framesPerSecond),
                         frameCount, 2 * framesPerSecond, clip, "-preset veryfast");
  std::printf("clip: %.1f MB\n", static_cast<double>(std::filesystem::file_size(clip)) / 1e6);

  std::vector<bool> isKeyframe;
  for (const auto& frame : test::splitAccessUnits([&] {
         std::ifstream in(clip, std::ios::binary);
         return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
       }())) {
    isKeyframe.push_back(frame.key);
  }

  // The two set-ups take turns, so a machine whose load drifts weighs on both alike; the CPU
  // ratio is the median of the rounds', the hop's percentiles are over every frame of them all.
  std::vector<double> cpuRatios, hop, interHop, keyHop;
  for (int round = 1; round <= rounds; ++round) {
    const std::string singleOut = (folder / "single.txt").string();
    const Child single = hopOnly ? Child{-1, true, 0.0}
                                 : reap(spawn({"bench", "--single", clip.string()}, singleOut));
    const std::string socketPath = (folder / "agent.sock").string();
    std::filesystem::remove(socketPath);
    const std::string serviceOut = (folder / "service.txt").string();
    const std::string agentOut = (folder / "agent.txt").string();
    const pid_t servicePid =
        spawn({"bench", "--service", clip.string(), socketPath, poolArgument}, serviceOut);
    const pid_t agentPid = spawn(
        {"bench", hopOnly ? "--agent-without-decoding" : "--agent", socketPath, poolArgument}, agentOut);
    const Child service = reap(servicePid);
    const Child agent = reap(agentPid);

    const auto singleSent = readTimes(singleOut, "sent");
    const auto singleDelivered = readTimes(singleOut, "delivered");
    const auto serviceSent = readTimes(serviceOut, "sent");
    const auto agentReceived = readTimes(agentOut, "received");
    const auto sentNames = readTimes(serviceOut, "names");
    const auto receivedNames = readTimes(agentOut, "names");
    const auto agentDelivered = readTimes(agentOut, "delivered");
    if (!single.ok || !service.ok || !agent.ok || agentReceived.empty() ||
        sentNames.size() != serviceSent.size() || receivedNames.size() != agentReceived.size()) {
      std::printf("round %d failed (single %s, service %s, agent %s; %zu sent, %zu received)\nTARGET MISSED\n",
                  round, single.ok ? "ok" : "failed", service.ok ? "ok" : "failed",
                  agent.ok ? "ok" : "failed", serviceSent.size(), agentReceived.size());
      std::filesystem::remove_all(folder);
      return 1;
    }

    // Each received frame against the moment the service handed that same frame to its link.
    std::map<long long, std::size_t> indexOf;
    for (std::size_t i = 0; i < sentNames.size(); ++i) indexOf.emplace(sentNames[i], i);
    std::vector<double> roundHop;
    for (std::size_t i = 0; i < receivedNames.size(); ++i) {
      const auto found = indexOf.find(receivedNames[i]);
      if (found == indexOf.end()) continue;
      const double ms = (agentReceived[i] - serviceSent[found->second]) / 1e6;
      roundHop.push_back(ms);
      hop.push_back(ms);
      if (found->second < isKeyframe.size()) {
        (isKeyframe[found->second] ? keyHop : interHop).push_back(ms);
      }
    }
    std::sort(roundHop.begin(), roundHop.end());
    std::printf("round %d: %zu sent, %zu through the hop (%zu refused by the link's rules while the "
                "agent was behind); %zu pictures in one process, %zu in the agent\n",
                round, serviceSent.size(), agentReceived.size(),
                serviceSent.size() - agentReceived.size(), singleDelivered.size(),
                agentDelivered.size());
    if (!hopOnly) {
      const double ratio = (service.cpuSeconds + agent.cpuSeconds) / single.cpuSeconds;
      cpuRatios.push_back(ratio);
      std::printf("  CPU: one process %.2f s; service %.2f s + agent %.2f s = %.2f s; ratio %.3f\n",
                  single.cpuSeconds, service.cpuSeconds, agent.cpuSeconds,
                  service.cpuSeconds + agent.cpuSeconds, ratio);
    }
    std::printf("  hop: p50 %.3f ms, p99 %.3f ms\n", percentile(roundHop, 0.5),
                percentile(roundHop, 0.99));
    // Pictures match frames one to one only when the decoders dropped nothing.
    if (!hopOnly && singleDelivered.size() == singleSent.size() &&
        agentDelivered.size() == serviceSent.size()) {
      const auto singleLatency = gaps(singleSent, singleDelivered);
      const auto splitLatency = gaps(serviceSent, agentDelivered);
      std::printf("  frame to picture: one process p50 %.2f ms p99 %.2f ms; through the agent p50 "
                  "%.2f ms p99 %.2f ms\n",
                  percentile(singleLatency, 0.5), percentile(singleLatency, 0.99),
                  percentile(splitLatency, 0.5), percentile(splitLatency, 0.99));
    } else if (!hopOnly) {
      std::printf("  frame to picture: not compared, a decoder fell behind and dropped frames\n");
    }
  }
  std::filesystem::remove_all(folder);

  std::sort(cpuRatios.begin(), cpuRatios.end());
  std::sort(hop.begin(), hop.end());
  std::sort(interHop.begin(), interHop.end());
  std::sort(keyHop.begin(), keyHop.end());
  const double cpuRatio = cpuRatios.empty() ? 0.0 : cpuRatios[cpuRatios.size() / 2];
  if (hopOnly) {
    std::printf("CPU: not compared (--hop-only: the agent decodes nothing)\n");
  } else {
    std::printf("CPU ratio, median of %d rounds: %.3f (target <= %.1f)\n", rounds, cpuRatio, cpuTarget);
  }
  std::printf("hop latency (service -> agent), %zu frames: p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < %.1f)\n",
              hop.size(), percentile(hop, 0.5), percentile(hop, 0.99), hop.empty() ? 0.0 : hop.back(),
              latencyTargetMs);
  std::printf("  inter frames: p50 %.3f ms, p99 %.3f ms; keyframes: p50 %.3f ms, max %.3f ms\n",
              percentile(interHop, 0.5), percentile(interHop, 0.99), percentile(keyHop, 0.5),
              keyHop.empty() ? 0.0 : keyHop.back());
  const bool met = (hopOnly || cpuRatio <= cpuTarget) && percentile(hop, 0.99) < latencyTargetMs;
  std::printf("%s\n", met ? "TARGET MET" : "TARGET MISSED");
  return met ? 0 : 1;
}
