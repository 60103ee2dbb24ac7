// The session agent against a stand-in service on a real socket in a temporary folder: the lock
// the service reports covers every screen at once and goes when it ends, a lost service leaves
// the lock shown while the agent reconnects, an absent service and a refusal are each said once,
// the lock screen's requests reach the service, and quitting the agent is the service's to allow.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guard/AgentLockScreens.h"
#include "guard/ScriptedAlerts.h"
#include "net/PeerConnection.h"
#include "node/AgentChannelServer.h"
#include "node/AgentClient.h"
#include "node/RemoteLockModel.h"
#include "node/RemoteQuitApproval.h"
#include "node/ScriptedSessions.h"
#include "packets/AgentControlMessage.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/UnixPeerCredentials.h"
#include "runtime/WorkerPool.h"
#include "support/TempDir.h"
#include "system/AgentAdmission.h"

namespace {

using namespace orvessa;
using namespace std::chrono_literals;
using Kind = AgentControlMessage::Kind;

Screen screen(const std::string& name, double x) {
  return Screen{.name = name, .frame = {x, 0, 1280, 800}, .identity = 0};
}

AgentControlMessage lockState(bool locked, bool unlockRequested = false, std::string hint = {}) {
  AgentControlMessage state(Kind::state, {{"unlockHint", std::move(hint)}});
  state.setFlag("locked", locked);
  state.setFlag("unlockRequested", unlockRequested);
  state.setFlag("inputBlocked", locked && !unlockRequested);
  return state;
}

// A service that admits the test's own session, keeps the links it hands out and records what
// the agents send. Its callbacks run on the pool; the record is guarded.
class StandInService {
 public:
  explicit StandInService(const std::string& path) {
    sessions_.sessions[::getpid()] = LoginSession{.id = "c1", .uid = ::geteuid(), .active = true,
                                                  .type = "x11", .sessionClass = "user",
                                                  .seat = "seat0"};
    std::string error;
    server_ = AgentChannelServer::open(
        {pool_, admission_, unixPeerCredentials, pool_.makeQueue("test.service")}, path, error);
    EXPECT_NE(server_, nullptr) << error;
    server_->start([this](std::shared_ptr<PeerConnection> link, const std::string&) {
      {
        std::lock_guard guard(lock_);
        links_.push_back(link);
        ++admitted_;
      }
      PeerLink::Callbacks callbacks;
      callbacks.onAgentControl = [this](Bytes body) {
        const auto message = AgentControlMessage::decode(body);
        if (!message) return;
        std::lock_guard guard(lock_);
        received_.push_back(*message);
      };
      return callbacks;
    });
  }
  ~StandInService() {
    server_->stop();
    std::lock_guard guard(lock_);
    for (auto& link : links_) link->close();
  }

  int admitted() {
    std::lock_guard guard(lock_);
    return admitted_;
  }
  // To the agent admitted last.
  void send(const AgentControlMessage& message) {
    std::lock_guard guard(lock_);
    links_.back()->sendAgentControl(message.encoded());
  }
  // The link to the agent admitted last breaks (the service restarts, say).
  void dropAgent() {
    std::lock_guard guard(lock_);
    links_.back()->close();
  }
  std::vector<AgentControlMessage> received() {
    std::lock_guard guard(lock_);
    return received_;
  }

 private:
  WorkerPool& pool_ = WorkerPool::shared();
  test::ScriptedSessions sessions_;
  AgentAdmission admission_{sessions_, {}};
  std::shared_ptr<AgentChannelServer> server_;
  std::mutex lock_;
  std::deque<std::shared_ptr<PeerConnection>> links_;
  int admitted_ = 0;
  std::vector<AgentControlMessage> received_;
};

// One agent: its client, the lock it mirrors and the lock screens over two headless screens, all
// on one main queue, which the test reaches only through `onMain`.
struct Agent {
  explicit Agent(std::shared_ptr<SerialQueue> queue, const std::string& path) : main(std::move(queue)) {
    client = AgentClient::create({.mainQueue = main, .pool = WorkerPool::shared(),
                                  .socketPath = path, .retryInterval = 50ms});
    std::weak_ptr<AgentClient> weak = client;
    model = std::make_shared<RemoteLockModel>([weak](const AgentControlMessage& message) {
      auto client = weak.lock();
      return client && client->send(message);
    });
    client->handle(Kind::state, [model = model](const AgentControlMessage& state) {
      model->applyState(state);
    });
    client->onStatus = [this](const std::string& line) { status.push_back(line); };
    quit = std::make_unique<RemoteQuitApproval>(RemoteQuitApproval::Services{
        .alerts = alerts,
        .send = [weak](const AgentControlMessage& message) {
          auto client = weak.lock();
          return client && client->send(message);
        },
        .isConnected = [weak] {
          auto client = weak.lock();
          return client && client->isConnected();
        },
        .passwordStored = [this] { return passwordStored; },
    });
    client->handle(Kind::quitResult, [this](const AgentControlMessage& message) { quit->receive(message); });
    client->onConnectionChanged = [this](bool connected) {
      if (!connected) quit->channelLost();
    };
    screens = AgentLockScreens::create({.mainQueue = main, .model = model,
                                        .windowSystem = windowSystem, .sessionGrab = nullptr});
    // Registered after the lock screens': what they had done when the lock became known.
    model->addChangeObserver([this] {
      if (model->isLocked() && !windowsWhenLockKnown) {
        windowsWhenLockKnown = windowSystem.coveredScreens().size();
      }
    });
  }
  ~Agent() {
    screens.reset();
    client->stop();
  }
  std::size_t statusLinesStartingWith(const std::string& start) const {
    std::size_t count = 0;
    for (const auto& line : status) count += line.starts_with(start) ? 1 : 0;
    return count;
  }

  std::shared_ptr<SerialQueue> main;
  HeadlessWindowSystem windowSystem{{screen("DP-1", 0), screen("HDMI-1", 1280)}};
  std::shared_ptr<AgentClient> client;
  std::shared_ptr<RemoteLockModel> model;
  std::shared_ptr<AgentLockScreens> screens;
  std::vector<std::string> status;
  std::optional<std::size_t> windowsWhenLockKnown;
  // The person's answers to the quit prompts, and the quits the service allowed.
  test::ScriptedAlerts alerts;
  bool passwordStored = false;
  std::unique_ptr<RemoteQuitApproval> quit;
  int quits = 0;
};

class AgentClientTest : public ::testing::Test {
 protected:
  // Runs `work` on the agents' main queue and waits for its result.
  template <typename Work>
  auto onMain(Work work) {
    using Result = decltype(work());
    std::promise<Result> done;
    main->post([&] {
      if constexpr (std::is_void_v<Result>) {
        work();
        done.set_value();
      } else {
        done.set_value(work());
      }
    });
    return done.get_future().get();
  }
  template <typename Predicate>
  bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (onMain(predicate)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return onMain(predicate);
  }
  ~AgentClientTest() override {
    onMain([&] { agents_.clear(); });
    service.reset();
    std::this_thread::sleep_for(50ms);  // the links' last tasks run out on the pool
  }

  Agent& agent() {
    return *onMain([&] { return agents_.emplace_back(std::make_unique<Agent>(main, path)).get(); });
  }
  void startService() { service = std::make_unique<StandInService>(path); }

  std::size_t covered(Agent& a) {
    return onMain([&] { return a.windowSystem.coveredScreens().size(); });
  }
  std::vector<std::string> kindsReceived() {
    std::vector<std::string> kinds;
    for (const auto& message : service->received()) {
      kinds.emplace_back(AgentControlMessage::name(message.kind));
    }
    return kinds;
  }

  test::TempDir folder;
  std::string path = (folder / "agent.sock").string();
  std::shared_ptr<SerialQueue> main = WorkerPool::shared().makeQueue("test.agent.main");
  std::unique_ptr<StandInService> service;

 private:
  std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_F(AgentClientTest, TheServicesLockCoversEveryScreenAtOnceFollowsTheScreensAndEnds) {
  startService();
  Agent& a = agent();
  onMain([&] { a.client->start(); });
  ASSERT_TRUE(eventually([&] { return a.client->isConnected(); }));
  EXPECT_EQ(onMain([&] { return a.statusLinesStartingWith("已連線到學生服務"); }), 1u);

  service->send(lockState(true));
  ASSERT_TRUE(eventually([&] { return a.model->isLocked(); }));
  // In the same turn that made the lock known, not at a later raise.
  EXPECT_EQ(onMain([&] { return a.windowsWhenLockKnown; }), std::optional<std::size_t>(2));
  EXPECT_EQ(onMain([&] { return a.windowSystem.presentationOptions(); }),
            PresentationOptions::kiosk());

  // A display plugged in: a window on each of the three.
  onMain([&] { a.windowSystem.setScreens({screen("DP-1", 0), screen("HDMI-1", 1280), screen("DP-2", 2560)}); });
  EXPECT_TRUE(eventually([&] { return a.windowSystem.coveredScreens().size() == 3; }));

  service->send(lockState(false));
  ASSERT_TRUE(eventually([&] { return !a.model->isLocked(); }));
  EXPECT_EQ(covered(a), 0u);
  for (const auto& window : onMain([&] { return a.windowSystem.windows(); })) {
    EXPECT_FALSE(window.visible) << window.screen.name;
  }
  EXPECT_EQ(onMain([&] { return a.windowSystem.presentationOptions(); }),
            PresentationOptions::none());
}

TEST_F(AgentClientTest, ALostServiceLeavesTheLockShownWhileTheAgentReconnects) {
  startService();
  Agent& a = agent();
  onMain([&] { a.client->start(); });
  ASSERT_TRUE(eventually([&] { return a.client->isConnected(); }));
  service->send(lockState(true));
  ASSERT_TRUE(eventually([&] { return a.windowSystem.coveredScreens().size() == 2; }));

  service->dropAgent();
  ASSERT_TRUE(eventually([&] { return a.statusLinesStartingWith("與學生服務的連線中斷") == 1; }));
  EXPECT_EQ(covered(a), 2u);  // the service's lock holds without its agent
  EXPECT_TRUE(onMain([&] { return a.model->isLocked(); }));

  // Back within a retry; the service then says where the lock stands.
  ASSERT_TRUE(eventually([&] { return service->admitted() == 2 && a.client->isConnected(); }));
  EXPECT_EQ(covered(a), 2u);
  service->send(lockState(false));
  EXPECT_TRUE(eventually([&] { return a.windowSystem.coveredScreens().empty(); }));
  EXPECT_EQ(onMain([&] { return a.statusLinesStartingWith("與學生服務的連線中斷"); }), 1u);
}

TEST_F(AgentClientTest, AnAbsentServiceIsSaidOnceAndFoundWhenItStarts) {
  Agent& a = agent();
  onMain([&] { a.client->start(); });
  // Several retries at 50 ms, one line.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(onMain([&] { return a.statusLinesStartingWith("學生服務未執行或無法連線"); }), 1u);
  EXPECT_FALSE(onMain([&] { return a.client->isConnected(); }));

  // A request with no one to hear it is answered at once and said on the lock screen.
  std::optional<bool> answer;
  onMain([&] { a.model->submitUnlock("secret", [&](bool unlocked) { answer = unlocked; }); });
  EXPECT_EQ(onMain([&] { return answer; }), std::optional<bool>(false));
  EXPECT_TRUE(onMain([&] { return a.model->unlockHint().has_value(); }));

  startService();
  EXPECT_TRUE(eventually([&] { return a.client->isConnected(); }));
  EXPECT_EQ(onMain([&] { return a.statusLinesStartingWith("學生服務未執行或無法連線"); }), 1u);
}

TEST_F(AgentClientTest, ARefusalIsShownOnceWhileItLasts) {
  startService();
  Agent& first = agent();
  onMain([&] { first.client->start(); });
  ASSERT_TRUE(eventually([&] { return first.client->isConnected(); }));

  Agent& second = agent();
  onMain([&] { second.client->start(); });
  const std::string refusal = "服務拒絕連線：工作階段 c1 已有代理程式連線";
  ASSERT_TRUE(eventually([&] { return second.statusLinesStartingWith(refusal) == 1; }));
  std::this_thread::sleep_for(400ms);  // refused again at every retry
  EXPECT_EQ(onMain([&] { return second.statusLinesStartingWith(refusal); }), 1u);

  // The session is free once the first agent has gone.
  onMain([&] { first.client->stop(); });
  EXPECT_TRUE(eventually([&] { return second.client->isConnected(); }));
}

TEST_F(AgentClientTest, TheLockScreensRequestsReachTheServiceAndItsNextStateAnswers) {
  startService();
  Agent& a = agent();
  onMain([&] { a.client->start(); });
  ASSERT_TRUE(eventually([&] { return a.client->isConnected(); }));
  service->send(lockState(true));
  ASSERT_TRUE(eventually([&] { return a.model->isLocked(); }));

  onMain([&] { a.model->requestEmergencyUnlock(); });
  ASSERT_TRUE(eventually([&] { return service->received().size() == 1; }));
  EXPECT_EQ(kindsReceived(), std::vector<std::string>{"emergencyUnlock"});

  std::vector<bool> answers;
  auto submit = [&](const std::string& password) {
    onMain([&] { a.model->submitUnlock(password, [&](bool unlocked) { answers.push_back(unlocked); }); });
  };
  service->send(lockState(true, true, "請輸入本地管理員密碼"));
  ASSERT_TRUE(eventually([&] { return a.model->unlockRequested(); }));
  submit("wrong");
  ASSERT_TRUE(eventually([&] { return service->received().size() == 2; }));
  EXPECT_EQ(service->received()[1].text("password"), "wrong");
  EXPECT_TRUE(onMain([&] { return answers.empty(); }));  // the service has not answered yet
  service->send(lockState(true, false, "密碼錯誤"));
  ASSERT_TRUE(eventually([&] { return answers.size() == 1; }));
  EXPECT_FALSE(onMain([&] { return answers[0]; }));
  EXPECT_EQ(covered(a), 2u);

  service->send(lockState(true, true));
  ASSERT_TRUE(eventually([&] { return a.model->unlockRequested(); }));
  submit("right");
  ASSERT_TRUE(eventually([&] { return service->received().size() == 3; }));
  service->send(lockState(false));
  ASSERT_TRUE(eventually([&] { return answers.size() == 2; }));
  EXPECT_TRUE(onMain([&] { return answers[1]; }));
  EXPECT_EQ(kindsReceived(), (std::vector<std::string>{"emergencyUnlock", "submitUnlock", "submitUnlock"}));
}

AgentControlMessage quitResult(const std::string& request, bool accepted, std::string text = {}) {
  AgentControlMessage result(Kind::quitResult, {{"request", request}, {"text", std::move(text)}});
  result.setFlag("accepted", accepted);
  return result;
}

TEST_F(AgentClientTest, QuittingTheAgentIsTheServicesToAllowAndTheLockStaysAsItIs) {
  startService();
  Agent& a = agent();
  onMain([&] { a.client->start(); });
  ASSERT_TRUE(eventually([&] { return a.client->isConnected(); }));
  service->send(lockState(true));
  ASSERT_TRUE(eventually([&] { return a.model->isLocked(); }));
  const auto askToQuit = [&](std::optional<AlertResponse> typed) {
    onMain([&] {
      if (typed) a.alerts.answers.push_back(*typed);
      a.quit->requestQuit([&a] { ++a.quits; });
    });
  };
  const auto lastQuitRequest = [&] {
    std::optional<AgentControlMessage> found;
    for (const auto& message : service->received()) {
      if (message.kind == Kind::quitRequest) found = message;
    }
    return found;
  };

  // A password is stored: the person is asked for it and told the lock stays; the service
  // refuses a wrong one and the agent stays, saying why.
  onMain([&] { a.passwordStored = true; });
  askToQuit(AlertResponse{0, "wrong-one"});
  ASSERT_TRUE(eventually([&] { return lastQuitRequest().has_value(); }));
  AgentControlMessage request = *lastQuitRequest();
  EXPECT_EQ(request.text("adminPassword"), "wrong-one");
  service->send(quitResult(request.text("request"), false, "管理員密碼不正確，請再試一次。"));
  ASSERT_TRUE(eventually([&] { return a.alerts.shown.size() == 2; }));
  const auto shown = onMain([&] { return a.alerts.shown; });
  EXPECT_EQ(shown[0].message, "需要密碼才能退出");
  ASSERT_TRUE(shown[0].secureField.has_value());
  EXPECT_NE(shown[0].informativeText.find(RemoteQuitApproval::quitLeavesTheLockText), std::string::npos);
  EXPECT_EQ(shown[1].message, "無法退出");
  EXPECT_EQ(shown[1].informativeText, "管理員密碼不正確，請再試一次。");
  EXPECT_EQ(onMain([&] { return a.quits; }), 0);

  // Cancelled: nothing goes to the service.
  const auto requestsSoFar = service->received().size();
  askToQuit(AlertResponse{1, "classroom-1"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service->received().size(), requestsSoFar);

  // The right one, as the service finds: the agent quits, and only then.
  askToQuit(AlertResponse{0, "classroom-1"});
  ASSERT_TRUE(eventually([&] { return lastQuitRequest()->text("request") != request.text("request"); }));
  request = *lastQuitRequest();
  EXPECT_EQ(onMain([&] { return a.quits; }), 0);
  service->send(quitResult(request.text("request"), true));
  ASSERT_TRUE(eventually([&] { return a.quits == 1; }));

  // None stored: a question without a field, no password sent, and the service's yes quits.
  onMain([&] { a.passwordStored = false; });
  askToQuit(AlertResponse{0, ""});
  ASSERT_TRUE(eventually([&] { return lastQuitRequest()->text("request") != request.text("request"); }));
  request = *lastQuitRequest();
  EXPECT_FALSE(request.fields.contains("adminPassword"));
  EXPECT_FALSE(onMain([&] { return a.alerts.shown.back().secureField.has_value(); }));
  service->send(quitResult(request.text("request"), true));
  ASSERT_TRUE(eventually([&] { return a.quits == 2; }));
  // The lock is the service's: nothing the agent asked changed it.
  EXPECT_EQ(covered(a), 2u);
}

TEST_F(AgentClientTest, WithTheServiceAwayNobodyQuitsThroughTheAgent) {
  Agent& a = agent();
  onMain([&] { a.quit->requestQuit([&a] { ++a.quits; }); });
  // Nobody to check a password: refused at once, without asking for one.
  ASSERT_EQ(onMain([&] { return a.alerts.shown.size(); }), 1u);
  EXPECT_EQ(onMain([&] { return a.alerts.shown[0].informativeText; }),
            RemoteQuitApproval::serviceAwayText);

  // The service goes while it decides: the quit waiting is refused.
  startService();
  onMain([&] { a.client->start(); });
  ASSERT_TRUE(eventually([&] { return a.client->isConnected(); }));
  onMain([&] {
    a.passwordStored = true;
    a.alerts.answers.push_back(AlertResponse{0, "classroom-1"});
    a.quit->requestQuit([&a] { ++a.quits; });
  });
  ASSERT_TRUE(eventually([&] { return service->received().size() == 1; }));
  service->dropAgent();
  ASSERT_TRUE(eventually([&] { return a.alerts.shown.size() == 3; }));
  EXPECT_EQ(onMain([&] { return a.alerts.shown[2].informativeText; }),
            RemoteQuitApproval::serviceAwayText);
  EXPECT_EQ(onMain([&] { return a.quits; }), 0);
}

}  // namespace
