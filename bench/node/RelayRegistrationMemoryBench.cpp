// Resident memory of the real headless relay while strangers register as its students, against
// its idle memory in the same run. Two attacks, each on a fresh relay with a teacher linked:
//
//   many   STUDENTS links (default 5000), each greeting as a student with a short name;
//   names  40 links, each greeting with a NAME_MB name (default 15).
//
// Each prints the relay's idle memory, its peak while the links register, its memory once they
// are all in (or refused) and how many students it reports to the teacher. Targets: settled
// growth under `maxManyGrowthMB` for "many" (a relay holds at most its 128 students and 64 links
// waiting to greet, whatever the number that try: without that, growth is linear in the links,
// about 11 KB a student) and under `maxNamesGrowthMB` for "names".
//   build/bench/bench_RelayRegistrationMemoryBench [many|names|all] [STUDENTS] [NAME_MB]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "control/ClassroomContext.h"
#include "relay/RelayTelemetryPayload.h"
#include "runtime/SystemClock.h"
#include "support/MemoryPreferenceStore.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

constexpr double maxManyGrowthMB = 16;
constexpr double maxNamesGrowthMB = 128;
// A relay past this is not measured further: the attack has made its point.
constexpr double safetyCapMB = 4096;

struct Result {
  double idleMB = 0;
  double peakMB = 0;
  double settledMB = 0;
  std::int64_t registered = -1;
};

double residentMB(const StudentProcess& process) { return process.residentKilobytes() / 1024.0; }

// The relay's own count of its students, from the telemetry it sends its teacher every 2 s.
std::int64_t reportedStudents(TeacherLink& teacher) {
  std::int64_t count = -1;
  while (auto message = teacher.waitFor(CommandType::relayTelemetry, 2500ms)) {
    if (!message->payload()) continue;
    if (auto report = RelayTelemetryPayload::fromJSONText(*message->payload())) {
      count = report->downstreamCount;
      break;
    }
  }
  return count;
}

Result attack(std::size_t links, std::size_t nameBytes) {
  TempDir home;
  StudentProcess relay(home.path(), {"--student-name", "Relay-1", "--relay"});
  Result result;
  if (!relay.waitForLine("正在監聽")) {
    std::printf("the relay did not start\n");
    return result;
  }
  TeacherLink teacher(relay.port());
  teacher.waitFor(CommandType::hello);
  teacher.send(CommandMessage::hello(PeerNodeRole::teacher, "bench-teacher", "Teacher"));
  teacher.waitFor(CommandType::helloAck);
  std::this_thread::sleep_for(3s);
  result.idleMB = residentMB(relay);
  result.peakMB = result.idleMB;

  const std::string name(nameBytes, 'n');
  std::vector<std::unique_ptr<TeacherLink>> strangers;
  for (std::size_t i = 0; i < links; ++i) {
    auto link = std::make_unique<TeacherLink>(relay.port());
    const std::string id = "stranger-" + std::to_string(i);
    link->send(CommandMessage::hello(PeerNodeRole::student, id, nameBytes > 0 ? name : id));
    strangers.push_back(std::move(link));
    if (i % 50 == 49) {
      // A pause now and then, so the relay is measured while it takes them in, not after.
      std::this_thread::sleep_for(20ms);
      result.peakMB = std::max(result.peakMB, residentMB(relay));
      if (result.peakMB > result.idleMB + safetyCapMB) {
        std::printf("  stopped at %zu links: past the safety cap\n", i + 1);
        break;
      }
    }
  }
  // Settled: the count the relay reports has not changed for three reports (six seconds).
  std::int64_t previous = -2;
  for (int round = 0, unchanged = 0; round < 90 && unchanged < 3; ++round) {
    result.peakMB = std::max(result.peakMB, residentMB(relay));
    const auto count = reportedStudents(teacher);
    unchanged = count == previous ? unchanged + 1 : 0;
    previous = count;
  }
  result.registered = previous;
  result.settledMB = residentMB(relay);
  result.peakMB = std::max(result.peakMB, result.settledMB);
  return result;
}

void print(const char* what, std::size_t links, const Result& r) {
  const double perLinkKB = (r.settledMB - r.idleMB) * 1024 / static_cast<double>(links);
  std::printf("%s: %zu links; relay idle %.1f MB, peak %.1f MB, settled %.1f MB "
              "(+%.1f MB, %.2f KB per link); %lld students registered\n",
              what, links, r.idleMB, r.peakMB, r.settledMB, r.settledMB - r.idleMB, perLinkKB,
              static_cast<long long>(r.registered));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  const std::size_t students = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;
  const std::size_t nameMB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 15;
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      std::vector<std::string>{"teacher"}, std::make_shared<MemoryPreferenceStore>(),
      SystemClock::shared()));

  bool met = true;
  if (which == "many" || which == "all") {
    const auto r = attack(students, 0);
    print("many", students, r);
    const double growthMB = r.settledMB - r.idleMB;
    std::printf("  target: settled under idle + %.0f MB: %s\n", maxManyGrowthMB,
                growthMB < maxManyGrowthMB ? "met" : "MISSED");
    met = met && growthMB < maxManyGrowthMB;
  }
  if (which == "names" || which == "all") {
    const std::size_t links = 40;
    const auto r = attack(links, nameMB * 1000 * 1000);
    print("names", links, r);
    // The peak holds the messages in flight, which the links bound; what the relay keeps is the
    // settled figure.
    std::printf("  target: settled under idle + %.0f MB: %s\n", maxNamesGrowthMB,
                r.settledMB - r.idleMB < maxNamesGrowthMB ? "met" : "MISSED");
    met = met && r.settledMB - r.idleMB < maxNamesGrowthMB;
  }
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
