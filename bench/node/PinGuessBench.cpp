// Online PIN guessing against the real headless student: peers on loopback addresses make TLS
// connections with wrong pre-shared keys as fast as the student answers them, and the program
// reports the guesses per second it allowed, from one address and from 16 (127.0.0.2 to
// 127.0.0.17), with the bytes the guessing added to the diagnostic log. In the same run, the
// teacher (right PIN, from 127.0.0.1) connects while the 16 guess, and the time it waited is
// reported beside the time it takes with nobody guessing: the ratio is the target (close to 1).
//
// A fresh student for each phase, so that one phase's record does not slow the next; with
// "--relay" the students run as relays (their listener takes the same road).
//   build/bench/bench_PinGuessBench [SECONDS] [--relay]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "StudentProcess.h"
#include "net/PskGuesser.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* classroomPIN = "2468";

struct Phase {
  double guessesPerSecond = 0;
  long guesses = 0;
  std::size_t logBytes = 0;
  double teacherMilliseconds = -1;
};

double teacherConnects(std::uint16_t port) {
  const auto teacher = PskGuesser::forPIN(classroomPIN);
  const auto started = SteadyClock::now();
  const auto result = teacher->attempt("127.0.0.1", port, 60s);
  const double ms =
      std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
  return result == PskGuesser::Result::accepted ? ms : -1;
}

Phase guess(int addresses, std::chrono::seconds duration, bool relay, bool withTeacher) {
  TempDir home;
  std::vector<std::string> arguments = {"--classroom-pin", classroomPIN};
  if (relay) arguments.push_back("--relay");
  StudentProcess student(home.path(), arguments);
  if (!student.waitForLine("正在監聽")) {
    std::fprintf(stderr, "the student did not start\n");
    std::exit(1);
  }
  const std::size_t logBefore = student.diagnosticLog().size();
  std::atomic<long> guesses{0};
  const auto end = SteadyClock::now() + duration;
  std::vector<std::thread> guessers;
  for (int i = 0; i < addresses; ++i) {
    guessers.emplace_back([&, i] {
      const auto wrongPIN = PskGuesser::forPIN("1357");
      const std::string source = "127.0.0." + std::to_string(2 + i);
      while (SteadyClock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - SteadyClock::now());
        if (left <= 0ms) break;
        if (wrongPIN->attempt(source, student.port(), left) == PskGuesser::Result::refused &&
            SteadyClock::now() < end) {
          ++guesses;
        }
      }
    });
  }
  Phase phase;
  if (withTeacher) {
    std::this_thread::sleep_for(duration / 2);
    phase.teacherMilliseconds = teacherConnects(student.port());
  }
  for (auto& guesser : guessers) guesser.join();
  std::this_thread::sleep_for(200ms);
  phase.guesses = guesses.load();
  phase.guessesPerSecond = static_cast<double>(phase.guesses) / static_cast<double>(duration.count());
  phase.logBytes = student.diagnosticLog().size() - logBefore;
  return phase;
}

double quietTeacher(bool relay) {
  TempDir home;
  std::vector<std::string> arguments = {"--classroom-pin", classroomPIN};
  if (relay) arguments.push_back("--relay");
  StudentProcess student(home.path(), arguments);
  if (!student.waitForLine("正在監聽")) return -1;
  const double first = teacherConnects(student.port());
  const double second = teacherConnects(student.port());
  std::printf("  (teacher alone: %.1f ms, then %.1f ms)\n", first, second);
  return second;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds duration(10);
  bool relay = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--relay") == 0) {
      relay = true;
    } else {
      duration = std::chrono::seconds(std::atoi(argv[i]));
    }
  }
  std::printf("PIN guessing with wrong TLS-PSK keys, %lld s per phase, %s\n",
              static_cast<long long>(duration.count()), relay ? "relay" : "student");
  const Phase one = guess(1, duration, relay, false);
  std::printf("  1 address:   %8.1f guesses/s (%ld), diagnostic log +%zu bytes\n",
              one.guessesPerSecond, one.guesses, one.logBytes);
  const Phase sixteen = guess(16, duration, relay, true);
  std::printf("  16 addresses: %8.1f guesses/s (%ld), diagnostic log +%zu bytes\n",
              sixteen.guessesPerSecond, sixteen.guesses, sixteen.logBytes);
  const double quiet = quietTeacher(relay);
  std::printf("  teacher handshake: %.1f ms alone, %.1f ms while 16 addresses guess "
              "(ratio %.2f, target <= 3 or within 50 ms)\n",
              quiet, sixteen.teacherMilliseconds,
              quiet > 0 ? sixteen.teacherMilliseconds / quiet : 0.0);
  return 0;
}
