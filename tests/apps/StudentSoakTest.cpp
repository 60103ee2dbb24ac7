// A minute of churn against the real student: ten teachers connect, stream small frames, send
// commands and drop at random while a monitor link keeps pinging. The node must answer every
// ping in time, report every teacher's loss exactly once, and not grow.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "playback/H264TestClip.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// atoi yields 0 for text that is not a number, which gives a zero-length soak.
std::chrono::seconds soakDuration() {
  const char* text = std::getenv("ORVESSA_SOAK_SECONDS");
  return std::chrono::seconds(text ? std::atoi(text) : 60);
}

CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "teacher-soak", "Soak", std::move(payload));
}

TEST(StudentSoakTest, TenChurningTeachersNeverStallTheNodeOrGrowIt) {
  TempDir home;
  const auto clip = makeH264TestClip("testsrc=size=160x120:rate=30", 30, 15, home / "clip.h264");
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  TeacherLink monitor(student.port());
  ASSERT_TRUE(monitor.waitFor(CommandType::hello));

  const auto duration = soakDuration();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::atomic<int> linksClosed{0};
  std::vector<std::thread> teachers;
  for (int t = 0; t < 10; ++t) {
    teachers.emplace_back([&, t] {
      // Each thread has a fixed seed, so every run repeats the same sequence of link lifetimes.
      std::mt19937 random(1000 + t);
      while (std::chrono::steady_clock::now() < deadline) {
        {
          TeacherLink link(student.port());
          // A link that never got hello is not counted in linksClosed, so the expected number of
          // loss reports covers only greeted links.
          if (!link.waitFor(CommandType::hello, 5s)) continue;
          link.send(teacher(CommandType::streamStart));
          // Lifetimes range from 200 to 2199 ms.
          const auto lifetime = std::chrono::milliseconds(200 + random() % 2000);
          const auto end = std::chrono::steady_clock::now() + lifetime;
          for (std::size_t frame = 0; std::chrono::steady_clock::now() < end; ++frame) {
            link.link().sendFrame(clip[frame % clip.size()].record());
            // Frame 0 sends both switchDisplay and streamStop. After that, switchDisplay goes
            // every 10th frame and streamStop every 25th.
            if (frame % 10 == 0) link.send(teacher(CommandType::switchDisplay, std::to_string(t)));
            if (frame % 25 == 0) link.send(teacher(CommandType::streamStop));
            std::this_thread::sleep_for(33ms);
          }
        }  // dropped here: closed without goodbye
        // Counted only after the block has destroyed the link.
        ++linksClosed;
      }
    });
  }

  std::size_t residentAfterWarmUp = 0;
  // The warm-up lasts a quarter of the soak, capped at 10 s: 60 s gives 10 s, and 20 s gives 5 s.
  const auto warmUpEnd = std::chrono::steady_clock::now() + std::min<std::chrono::seconds>(10s, duration / 4);
  int pings = 0;
  int slowPongs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    monitor.send(teacher(CommandType::ping, std::to_string(++pings)));
    // A pong missing after 2 s counts as late, and the loop then moves on to the next ping.
    if (!monitor.waitFor(CommandType::pong, 2s)) ++slowPongs;
    // Memory is sampled only once, on the first ping after the warm-up ends.
    if (residentAfterWarmUp == 0 && std::chrono::steady_clock::now() >= warmUpEnd) {
      residentAfterWarmUp = student.residentKilobytes();
    }
    std::this_thread::sleep_for(200ms);
  }
  for (auto& thread : teachers) thread.join();
  const std::size_t residentAtEnd = student.residentKilobytes();

  // Every dropped teacher link is reported once (the monitor's stays open).
  for (int i = 0; i < 200 && student.countLines("教師連線已中斷") < static_cast<std::size_t>(linksClosed); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  std::printf("soak: %lld s, %d teacher links opened and dropped, %d pings, %d late; "
              "resident %zu KiB after warm-up, %zu KiB at the end\n",
              static_cast<long long>(duration.count()), linksClosed.load(), pings, slowPongs,
              residentAfterWarmUp, residentAtEnd);
  EXPECT_EQ(slowPongs, 0);
  EXPECT_EQ(student.countLines("教師連線已中斷"), static_cast<std::size_t>(linksClosed));
  EXPECT_GT(linksClosed.load(), 10);
  ASSERT_GT(residentAfterWarmUp, 0u);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's quarantine keeps freed memory resident on purpose.)
  EXPECT_LE(residentAtEnd, residentAfterWarmUp + residentAfterWarmUp / 5 + 4096)
      << "resident memory grew";
#endif
  // Checks that the node still answers once all churn has stopped.
  monitor.send(teacher(CommandType::ping, "final"));
  EXPECT_TRUE(monitor.waitFor(CommandType::pong));
}

}  // namespace
