// The command listener in this process, with the system's actions replaced at the platform
// boundary (no power chain, launcher or display of the real machine is touched), driven over a
// real link on loopback.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "TeacherLink.h"
#include "control/ClassroomContext.h"
#include "control/PreferenceKeys.h"
#include "control/listener/CommandListener.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "platform/headless/HeadlessAlertPresenter.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/Sdl2AudioOutput.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "support/MemoryPreferenceStore.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// Every command in these tests comes from the same teacher identity; the payload is left out
// unless given, which is what the payload tests rely on.
CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "teacher-1", "Teacher", std::move(payload));
}

// One real listener per test, driven on the shared pool's "test.main" queue, with the power chain,
// app launcher and quit hook recorded into the vectors below instead of acting on the machine.
struct CommandListenerTest : ::testing::Test {
  std::shared_ptr<SerialQueue> mainQueue = WorkerPool::shared().makeQueue("test.main");
  std::shared_ptr<MemoryPreferenceStore> preferences = std::make_shared<MemoryPreferenceStore>();
  KioskConfig kioskConfig{*preferences};
  HeadlessAlertPresenter alerts;
  QuitGuard quitGuard{alerts};
  HeadlessWindowSystem windowSystem{{Screen{"main", {0, 0, 1280, 800}}}};
  HeadlessInputInterceptor interceptor{mainQueue};
  DisplayKeepAlive keepAlive;
  std::shared_ptr<KioskModeController> kiosk;
  std::shared_ptr<CommandListener> listener;

  // Guards powerActions, launched and terminatedAt, which the listener's callbacks write from its
  // own threads while the test thread reads them.
  std::mutex lock;
  std::vector<PowerAction> powerActions;
  std::vector<std::string> launched;
  std::optional<std::chrono::steady_clock::time_point> terminatedAt;

  template <typename Work>
  auto onMain(Work work) {
    // The task is captured by reference; that holds only because result.get() blocks until the
    // queue has run it, so the task outlives its use.
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    mainQueue->post([&task] { task(); });
    return result.get();
  }

  void SetUp() override {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The controller and listener are made on the same queue they are given as their main queue.
    onMain([&] {
      kiosk = KioskModeController::create({mainQueue, kioskConfig, windowSystem, interceptor, keepAlive});
      // "--port 0" asks the system for a free port, read back through port(); "Lab-02" is the name
      // the identity test expects.
      listener = CommandListener::start(CommandListener::Services{
          .mainQueue = mainQueue,
          .arguments = {"orvessa-student", "--port", "0", "--student-name", "Lab-02"},
          .preferences = preferences,
          .kiosk = kiosk,
          .videoPipeline = StudentVideoPipeline::create(WorkerPool::shared(), preferences),
          .audio = std::make_shared<BroadcastAudioPlayer>(std::make_unique<Sdl2AudioOutput>(),
                                                          SystemClock::shared()),
          .keepAlive = &keepAlive,
          .kioskConfig = kioskConfig,
          .quitGuard = quitGuard,
          .discovery = nullptr,
          .hostName = "host",
          .runSystemEventScript = [&](PowerAction action) {
            std::lock_guard guard(lock);
            powerActions.push_back(action);
          },
          .launchApp = [&](const std::string& id) {
            std::lock_guard guard(lock);
            launched.push_back(id);
          },
          .wipeUserFolders = [] { return std::string("wiped"); },
          .setBrightness = [](float) {},
          .terminateApplication = [&] {
            std::lock_guard guard(lock);
            terminatedAt = std::chrono::steady_clock::now();
          },
          .currentWiFiName = [] { return std::string("Classroom"); },
          .localIP = [] { return std::string("10.0.0.7"); },
      });
      return 0;
    });
  }

  void TearDown() override {
    onMain([&] {
      // The listener goes before the kiosk controller it was given.
      listener.reset();
      kiosk.reset();
      return 0;
    });
  }

  std::vector<std::string> log() {
    // Copies the lines on the main queue, so the test thread never reads the log while the
    // listener appends to it.
    return onMain([&] {
      const auto& lines = listener->log().lines();
      return std::vector<std::string>(lines.begin(), lines.end());
    });
  }

  // Polls about 5 s (500 tries at 10 ms) for a line equal to `line` as a whole, not a substring.
  bool waitForLog(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      const auto lines = log();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::uint16_t port() { return onMain([&] { return listener->listeningPort(); }); }
};

// A lock is taken first, so the shutdown has a lock to release.
TEST_F(CommandListenerTest, ShutdownLeavesTheLockRunsThePowerChainAndQuitsLater) {
  TeacherLink link(port());
  link.send(teacher(CommandType::lock));
  ASSERT_TRUE(waitForLog("收到鎖定指令"));
  EXPECT_TRUE(onMain([&] { return listener->isLocked(); }));

  const auto sent = std::chrono::steady_clock::now();
  link.send(teacher(CommandType::shutdown));
  ASSERT_TRUE(waitForLog("收到關機指令"));
  auto terminated = [&] {
    std::lock_guard guard(lock);
    return terminatedAt.has_value();
  };
  // Waits up to 3 s (300 tries at 10 ms) for terminateApplication to be called.
  for (int i = 0; i < 300 && !terminated(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard guard(lock);
  ASSERT_TRUE(terminatedAt);
  // Termination must come at least 790 ms after the command was sent, so the quit lags the power
  // chain rather than cutting it short.
  EXPECT_GE(*terminatedAt - sent, 790ms);
  EXPECT_EQ(powerActions, std::vector<PowerAction>{PowerAction::shutdown});
  EXPECT_TRUE(quitGuard.isAuthorizedToQuit());
  EXPECT_FALSE(kiosk->isLocked());
  // The shutdown also clears the persisted lock, so a restart does not come back locked.
  EXPECT_FALSE(preferences->readFlag(PreferenceKeys::lockPersisted));
}

TEST_F(CommandListenerTest, CommandsWithoutTheirPayloadDoNothing) {
  TeacherLink link(port());
  link.send(teacher(CommandType::launchApp));
  link.send(teacher(CommandType::setAdminPassword));
  link.send(teacher(CommandType::launchApp, "org.mozilla.firefox"));
  // Commands on one link are handled in order, so the pong marks that the three before it have
  // been handled.
  link.send(teacher(CommandType::ping, "done"));
  ASSERT_TRUE(link.waitFor(CommandType::pong));
  std::lock_guard guard(lock);
  EXPECT_EQ(launched, std::vector<std::string>{"org.mozilla.firefox"});
  EXPECT_FALSE(kioskConfig.hasAdminPassword());
}

// The teacher's password command needs a classroom PIN on both ends.
struct ClassroomPIN {
  // The context is process-wide; the destructor installs one with no PIN, so later tests run
  // without one.
  explicit ClassroomPIN(const char* pin) { use({"node", "--classroom-pin", pin, "--disable-tls"}); }
  ~ClassroomPIN() { use({"node"}); }
  static void use(std::vector<std::string> arguments) {
    ClassroomContext::install(std::make_shared<ClassroomContext>(
        std::move(arguments), std::make_shared<MemoryPreferenceStore>(), SystemClock::shared()));
  }
};

TEST_F(CommandListenerTest, TeacherPasswordIsStoredWhenLongEnoughAndNeverLogged) {
  ClassroomPIN pin("1234");
  TeacherLink link(port());
  // "short" has 5 characters, below the 8 the listener requires.
  link.send(teacher(CommandType::setAdminPassword, "short"));
  ASSERT_TRUE(waitForLog("管理員密碼需至少 8 個字元"));
  EXPECT_FALSE(kioskConfig.hasAdminPassword());

  link.send(teacher(CommandType::setAdminPassword, "correct horse"));
  ASSERT_TRUE(waitForLog("已接收教師端下發的管理員密碼"));
  EXPECT_TRUE(kioskConfig.verify("correct horse"));
  // The 13-character password must not appear in any log line, whether it was accepted or refused.
  for (const auto& line : log()) EXPECT_EQ(line.find("correct horse"), std::string::npos);
}

TEST_F(CommandListenerTest, RepeatedStreamStartHoldsOneKeepAliveAndStreamStopReleasesIt) {
  TeacherLink link(port());
  link.send(teacher(CommandType::streamStart));
  // "Multicast" with a capital M matches no mode exactly, so this second start is unicast again,
  // not a switch.
  link.send(teacher(CommandType::streamStart, "Multicast"));  // exact match only: unicast again
  ASSERT_TRUE(waitForLog("單播高清畫面接收已啟動（H.264 libavcodec 解碼 over WebSocket）"));
  // The ping is a barrier: when its pong arrives, both starts have been handled.
  link.send(teacher(CommandType::ping, "sync"));
  ASSERT_TRUE(link.waitFor(CommandType::pong));
  EXPECT_TRUE(onMain([&] { return listener->isBroadcasting(); }));
  // Two starts still hold only one keep-alive reference.
  EXPECT_EQ(keepAlive.refCount(), 1);

  link.send(teacher(CommandType::streamStop));
  link.send(teacher(CommandType::ping, "sync"));
  ASSERT_TRUE(link.waitFor(CommandType::pong));
  EXPECT_FALSE(onMain([&] { return listener->isBroadcasting(); }));
  EXPECT_EQ(keepAlive.refCount(), 0);
}

TEST_F(CommandListenerTest, LosingTheLastTeacherLinkStopsTheStream) {
  auto first = std::make_unique<TeacherLink>(port());
  TeacherLink second(port());
  first->send(teacher(CommandType::streamStart));
  ASSERT_TRUE(waitForLog("單播高清畫面接收已啟動（H.264 libavcodec 解碼 over WebSocket）"));
  // Dropping the first link leaves the second connected, so the stream must keep running.
  first.reset();
  ASSERT_TRUE(waitForLog("教師連線已中斷"));
  EXPECT_TRUE(onMain([&] { return listener->isBroadcasting(); }));  // one teacher remains
  second.close();
  // Polls up to 3 s after the last link closes for the broadcast to stop.
  for (int i = 0; i < 300 && onMain([&] { return listener->isBroadcasting(); }); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(onMain([&] { return listener->isBroadcasting(); }));
  EXPECT_EQ(keepAlive.refCount(), 0);
}

TEST_F(CommandListenerTest, IdentityAndNetworkFactsAreObservable) {
  // The device ID is the student name with "sim-" in front.
  EXPECT_EQ(onMain([&] { return listener->deviceName(); }), "Lab-02");
  EXPECT_EQ(onMain([&] { return listener->deviceID(); }), "sim-Lab-02");
  EXPECT_EQ(onMain([&] { return listener->currentWiFiName(); }), "Classroom");
  EXPECT_EQ(onMain([&] { return listener->localIP(); }), "10.0.0.7");
  EXPECT_NE(port(), 0);  // the system's choice for "--port 0" is what is shown
}

}  // namespace
