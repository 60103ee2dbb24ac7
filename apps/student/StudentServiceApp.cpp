#include "student/StudentServiceApp.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <optional>

#include "control/DiagLog.h"
#include "guard/AdminPasswordCheck.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "net/PeerConnection.h"
#include "packets/AgentControlMessage.h"
#include "node/AgentChannelServer.h"
#include "node/AgentLinkThread.h"
#include "multicast/MulticastTransport.h"
#include "node/AgentMediaForwarder.h"
#include "node/AgentSystemActions.h"
#include "node/AgentSession.h"
#include "node/CommandListener.h"
#include "node/GuardKeyForwarder.h"
#include "node/LocalNodeView.h"
#include "node/NodeControlMessages.h"
#include "node/NodeStateFields.h"
#include "platform/headless/HeadlessAlertPresenter.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/EvdevKeyTranslator.h"
#include "platform/linux/GuardInputInterceptor.h"
#include "platform/linux/LayeredInputInterceptor.h"
#include "platform/linux/LinuxPowerChain.h"
#include "platform/linux/LogindSessionDirectory.h"
#include "platform/linux/PosixChildProcessRunner.h"
#include "platform/linux/UnixPeerCredentials.h"
#include "runtime/HeadlessMainLoop.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "student/StudentComposition.h"
#include "system/AgentAdmission.h"
#include "system/LoginStartManager.h"
#include "system/PackageUpdateHandOff.h"

namespace orvessa {
namespace {

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void logLine(const std::string& line) { DiagLog::log(line); }

// Tests only: every process of one uid belongs to one active graphical session on seat0, so a
// test can be admitted without a login manager; any other process belongs to no session.
class TestSessionDirectory final : public SessionDirectory {
 public:
  explicit TestSessionDirectory(std::uint32_t uid) : uid_(uid) {}

  Lookup sessionOfProcess(std::int32_t pid) override {
    struct stat facts {};
    const std::string path = "/proc/" + std::to_string(pid);
    if (::stat(path.c_str(), &facts) != 0 || facts.st_uid != uid_) return {};
    return {LoginSession{.id = "test-session", .uid = uid_, .active = true, .type = "x11",
                         .sessionClass = "user", .seat = AgentAdmission::defaultSeat},
            {}};
  }

 private:
  std::uint32_t uid_;
};

// The agent's unit and autostart entry belong to the package, for every user: the service,
// which runs as its own user, has nothing of a session's to switch.
constexpr const char* startAtLoginBelongsToThePackage =
    "此電腦的學生端由系統服務管理，登入時自動啟動由安裝套件設定，無法在此變更";

// The service holds against the person at the keyboard only as its own system user: run as
// anyone else (a developer's account, a test), that person can end it, and it says so once.
void tellIfNotTheServiceUser(CommandListener& listener) {
  const passwd* user = ::getpwuid(::geteuid());
  if (user && std::string_view(user->pw_name) == "orvessa") return;
  const std::string notice =
      "⚠️ 學生服務未以 orvessa 系統使用者執行：使用這台電腦的人可以結束本程式";
  DiagLog::log(notice);
  listener.appendLog(notice);
}

// The admitted agents, one per session, each with its link: main queue only.
class ServedAgents : public std::enable_shared_from_this<ServedAgents> {
 public:
  // `sessionServices` are every session's, but for where it sends.
  ServedAgents(std::shared_ptr<SerialQueue> mainQueue, HeadlessWindowSystem& windowSystem,
               AgentSession::Services sessionServices, AgentSystemActions& actions,
               AgentMediaForwarder& media, GuardKeyForwarder& keys, NodeView& node)
      : sessionServices_(std::move(sessionServices)),
        mainQueue_(std::move(mainQueue)),
        windowSystem_(windowSystem),
        actions_(actions),
        media_(media),
        keys_(keys),
        node_(node) {}

  // Admission queue: the link's callbacks; the session itself is made on the main queue before
  // the link starts, so its first message finds it.
  PeerLink::Callbacks admitted(std::shared_ptr<PeerConnection> link, const std::string& sessionID) {
    std::weak_ptr<ServedAgents> weak = weak_from_this();
    const PeerConnection* key = link.get();
    mainQueue_->post([weak, link, sessionID] {
      if (auto self = weak.lock()) self->add(link, sessionID);
    });
    PeerLink::Callbacks callbacks;
    callbacks.onAgentControl = [weak, key](Bytes body) {
      if (auto self = weak.lock()) self->received(key, body);
    };
    callbacks.onConnectionLost = [weak, key] {
      if (auto self = weak.lock()) self->remove(key);
    };
    return callbacks;
  }

  void stateChanged() {
    for (auto& [key, agent] : agents_) agent.session->stateChanged();
  }
  void logLine(const std::string& line) {
    for (auto& [key, agent] : agents_) agent.session->logLine(line);
  }
  void closeAll() {
    for (auto& [key, agent] : agents_) {
      forget(agent);
      agent.link->close();
    }
    agents_.clear();
  }

 private:
  struct Agent {
    std::shared_ptr<PeerConnection> link;
    std::shared_ptr<AgentSession> session;
    std::uint64_t order = 0;  // when it was admitted
  };

  void add(const std::shared_ptr<PeerConnection>& link, const std::string& sessionID) {
    AgentSession::Services services = sessionServices_;
    std::weak_ptr<PeerConnection> weakLink = link;
    services.send = [weakLink](const AgentControlMessage& message) {
      if (auto alive = weakLink.lock()) alive->sendAgentControl(message.encoded());
    };
    auto session = AgentSession::create(std::move(services), sessionID);
    agents_[link.get()] = Agent{link, session, nextOrder_++};
    screensChanged();
    // The lock's state first, so a new agent covers the screens before anything else; then the
    // session actions and the broadcast go to it, the newest agent being the one at the screen
    // (one seat, one active session).
    session->start();
    serve(link);
  }

  // The session actions, the broadcast and the guard's keys go to `link` from now on.
  void serve(const std::shared_ptr<PeerConnection>& link) {
    actions_.serve(link);
    media_.serve(link);
    keys_.serve(link);
  }

  // `agent` hears nothing more, and whatever went to it stops.
  void forget(const Agent& agent) {
    agent.session->stop();
    actions_.agentLost(agent.link);
    media_.agentLost(agent.link);
    keys_.agentLost(agent.link);
  }

  // The session actions' answers (a wipe's report) and the decoder's keyframe requests are
  // theirs; every other message is the person's request, for the session to decide on.
  void received(const PeerConnection* key, ByteView body) {
    const auto found = agents_.find(key);
    if (found == agents_.end()) return;
    const Agent& agent = found->second;
    const auto message = AgentControlMessage::decode(body);
    if (!message) {
      agent.session->unreadableMessage();
      return;
    }
    if (actions_.handleAgentMessage(agent.link, *message)) return;
    if (media_.handleAgentMessage(agent.link, *message)) return;
    if (message->kind == AgentControlMessage::Kind::nodeRequest) {
      nodeRequest(*message);
      return;
    }
    agent.session->handle(*message);
  }

  void remove(const PeerConnection* key) {
    const auto found = agents_.find(key);
    if (found == agents_.end()) return;
    forget(found->second);
    serveNewestRemaining();
    DiagLog::log("工作階段代理程式已離線（工作階段 " + found->second.session->sessionID() +
                 "）；鎖定狀態不受影響");
    agents_.erase(found);
    screensChanged();
  }

  // Each agent shows the lock on its session's screens: to the lock, one screen per agent, so
  // a lock with no agent says it covers nothing.
  void screensChanged() {
    std::vector<Screen> screens;
    for (const auto& [key, agent] : agents_) {
      screens.push_back(Screen{.name = "session " + agent.session->sessionID(), .frame = {}});
    }
    windowSystem_.setScreens(std::move(screens));
  }

  // The window's buttons that ask the node for something, each anyone's: clearing the on-screen
  // log, and looking for, downloading and installing a release. What gets installed is no one's
  // choice at the window: only a release of the channel the administrator set, signed by the
  // installed package's signer and newer than it, which the root installer checks again.
  void nodeRequest(const AgentControlMessage& message) {
    if (const auto request = NodeControlMessages::request(message)) node_.perform(*request);
  }

  // Another session's agent still connected (a fast user switch) takes the session actions
  // and the broadcast over from the one that went.
  void serveNewestRemaining() {
    std::shared_ptr<PeerConnection> newest;
    std::uint64_t newestOrder = 0;
    for (const auto& [key, agent] : agents_) {
      if (agent.link->isClosedState()) continue;
      if (agent.order >= newestOrder) {
        newest = agent.link;
        newestOrder = agent.order;
      }
    }
    if (newest) serve(newest);
  }

  AgentSession::Services sessionServices_;
  std::shared_ptr<SerialQueue> mainQueue_;
  HeadlessWindowSystem& windowSystem_;
  AgentSystemActions& actions_;
  AgentMediaForwarder& media_;
  GuardKeyForwarder& keys_;
  NodeView& node_;
  std::uint64_t nextOrder_ = 1;
  std::map<const PeerConnection*, Agent> agents_;
};

}  // namespace

struct StudentServiceApp::Parts {
  Parts(std::vector<std::string> arguments, Options givenOptions)
      : options(std::move(givenOptions)),
        guard(mainLoop, options.inputGuardSocket,
              // The service is in no session: the hotkey by key position; the keys themselves go
              // to the agent at the screen, whose session's keymap types the password with them.
              [](std::string&) { return EvdevKeyTranslator::withoutKeymap(); }, &orvessa::logLine),
        interceptor(guard, nullptr, &orvessa::logLine),
        actions(LinuxPowerChain::make(screenLine(), std::make_shared<PosixChildProcessRunner>(mainLoop)),
                screenLine()),
        composition(std::move(arguments), mainLoop, alerts,
                    {.preferences = options.stateFolder / preferencesFileName,
                     .programName = programName,
                     .packageUpdateHandOff = PackageUpdateHandOff::folderIn(options.stateFolder)}) {
    // The teacher's reply and the log say a lock covers nothing while no agent shows it.
    windowSystem.setNoScreenReason({"no session agent", "沒有工作階段的學生端連線"});
    guard.onKeyEvent = [this](unsigned short code, int value) { guardKeys.forward(code, value); };
  }

  // A line for the on-screen log (and so for every agent's window), from any thread.
  std::function<void(std::string)> screenLine() {
    return [this](std::string line) {
      mainLoop->post([this, line = std::move(line)] {
        if (auto listener = composition.listener()) listener->appendLog(line);
      });
    };
  }

  Options options;
  std::shared_ptr<HeadlessMainLoop> mainLoop = std::make_shared<HeadlessMainLoop>();
  // The local channel's links, each end's on a thread of its own (the broadcast goes through).
  std::unique_ptr<WorkerPool> linkThread = AgentLinkThread::make();
  HeadlessAlertPresenter alerts;
  // No window of its own: the agents draw the lock; its screens are theirs.
  HeadlessWindowSystem windowSystem{{}};
  // Input is blocked by the guard alone; without one, the lock stands and says input is free.
  GuardInputInterceptor guard;
  LayeredInputInterceptor interceptor;
  // The guard's keys, for the lock screen of the agent served.
  GuardKeyForwarder guardKeys;
  // Power here; the session's actions and the broadcast to the agent at the screen.
  AgentSystemActions actions;
  // Made in `run`, once the preferences (the multicast group) are read.
  std::shared_ptr<AgentMediaForwarder> media;
  StudentComposition composition;
  std::unique_ptr<SessionDirectory> sessions;
  std::unique_ptr<AgentAdmission> admission;
  std::shared_ptr<LocalNodeView> node;
  std::shared_ptr<ServedAgents> agents;
  std::shared_ptr<AgentChannelServer> server;
};

StudentServiceApp::StudentServiceApp(std::vector<std::string> arguments, Options options)
    : parts_(std::make_unique<Parts>(std::move(arguments), std::move(options))) {}

StudentServiceApp::~StudentServiceApp() = default;

int StudentServiceApp::run() {
  Parts& parts = *parts_;
  // The broadcast is not decoded here: unicast and multicast frames alike go to the agent. The
  // forwarder receives the multicast video port itself; joining and leaving are slow (a socket
  // and a thread each), so they run on a queue of their own.
  parts.media = std::make_shared<AgentMediaForwarder>(
      SystemClock::shared(),
      MulticastTransport::create(parts.composition.preferences(), WorkerPool::shared()),
      WorkerPool::shared().makeQueue("orvessa.agent.multicast"));
  parts.composition.start(
      {.windowSystem = parts.windowSystem,
       .interceptor = parts.interceptor,
       .broadcastLayer = nullptr,
       .modeName = "service",
       .systemActions = &parts.actions,
       .media = parts.media},
      [&parts](CommandListener& listener) {
        // What the agents' windows read, and where their settings requests are decided, as in
        // one process. Start at login belongs to the package here.
        const auto packageStartsTheAgent = [] {
          return std::optional<std::string>(startAtLoginBelongsToThePackage);
        };
        parts.node = std::make_shared<LocalNodeView>(LocalNodeView::Services{
            .listener = parts.composition.listener(),
            .kioskConfig = parts.composition.kioskConfig(),
            .preferences = parts.composition.preferences(),
            .loginStart = {.isEnabled = [] { return LoginStartManager::isEnabledForEveryUser(); },
                           .enable = packageStartsTheAgent,
                           .disable = packageStartsTheAgent},
            .passwordCheck = parts.composition.adminPasswordCheck(),
            .log = &orvessa::logLine,
        });
        parts.agents = std::make_shared<ServedAgents>(parts.mainLoop, parts.windowSystem,
                                                      AgentSession::Services{
            .mainQueue = parts.mainLoop,
            .kiosk = parts.composition.kiosk(),
            .settings = *parts.node,
            // The node's fields for the agent's window, as this process's own window reads them.
            .nodeFields = [&parts] { return NodeStateFields::fields(*parts.node); },
            .recentLogLines =
                [&parts] {
                  const auto& lines = parts.node->logLines();
                  return std::vector<std::string>(lines.begin(), lines.end());
                },
            .send = nullptr,
            .onWipeReport = nullptr,
            .log = &orvessa::logLine,
            .adminPassword = parts.composition.adminPasswordCheck(),
        }, parts.actions, *parts.media, parts.guardKeys, *parts.node);
        // Every on-screen line goes to standard output (the journal) and to every agent.
        for (const auto& line : listener.log().lines()) printLine(line);
        parts.node->onLogChanged = [&parts](const std::string& line, bool cleared) {
          if (cleared) return;
          printLine(line);
          parts.agents->logLine(line);
        };
        parts.node->onChange = [&parts](std::string_view) { parts.agents->stateChanged(); };

        tellIfNotTheServiceUser(listener);
        if (parts.options.testSessionUID) {
          listener.appendLog("測試模式：uid " + std::to_string(*parts.options.testSessionUID) +
                             " 的程式視為一個工作階段，不經登入管理員確認");
          parts.sessions = std::make_unique<TestSessionDirectory>(*parts.options.testSessionUID);
        } else {
          parts.sessions = std::make_unique<LogindSessionDirectory>();
        }
        parts.admission = std::make_unique<AgentAdmission>(*parts.sessions, &orvessa::logLine);
        std::string error;
        parts.server = AgentChannelServer::open({.pool = *parts.linkThread,
                                                 .admission = *parts.admission,
                                                 .credentialsOf = unixPeerCredentials,
                                                 .commandQueue = parts.mainLoop},
                                                parts.options.agentSocket, error);
        if (!parts.server) {
          listener.appendLog("無法開啟工作階段代理程式的連線埠 " + parts.options.agentSocket +
                             "：" + error + "；課堂管控照常運作，但桌面不會顯示鎖定畫面");
          return;
        }
        std::weak_ptr<ServedAgents> weakAgents = parts.agents;
        parts.server->start([weakAgents](std::shared_ptr<PeerConnection> link,
                                         const std::string& sessionID) {
          auto agents = weakAgents.lock();
          return agents ? agents->admitted(std::move(link), sessionID) : PeerLink::Callbacks{};
        });
        listener.appendLog("等待工作階段代理程式連線：" + parts.options.agentSocket);
      });

  parts.mainLoop->onSignals({SIGINT, SIGTERM}, [&parts](int signal) {
    // The service manager's stop is not a user's quit: it passes.
    parts.composition.quitGuard().systemIsShuttingDown(QuitOrigin::serviceStop);
    DiagLog::log(std::string(programName) + " stopping on " +
                 (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    parts.mainLoop->stop();
  });
  parts.mainLoop->run();
  if (parts.server) parts.server->stop();
  if (parts.agents) parts.agents->closeAll();
  parts.composition.finish();
  return 0;
}

}  // namespace orvessa
