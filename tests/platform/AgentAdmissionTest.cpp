// Who may act as the session agent: the peer's kernel credentials checked against logind's
// record of its session, on a stand-in logind on a private bus.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/FakeLoginSessions.h"
#include "platform/PrivateBus.h"
#include "platform/linux/LogindSessionDirectory.h"
#include "platform/linux/UnixPeerCredentials.h"
#include "support/TempDir.h"
#include "system/AgentAdmission.h"

namespace {

using namespace orvessa;

// The uid every peer in the table connects as.
constexpr std::uint32_t student = 1000;

// The shape of session that is admitted: active, type x11, class user, on seat0, owned by the
// given uid.
LoginSession desktop(std::string id, std::uint32_t uid = student) {
  return LoginSession{.id = std::move(id), .uid = uid, .active = true, .type = "x11",
                      .sessionClass = "user", .seat = "seat0"};
}

// Members are built in declaration order: the private bus, then the fake logind on it, then the
// directory that queries that bus, then the admission, which appends every log line it writes to
// lines.
struct AgentAdmissionTest : ::testing::Test {
  test::PrivateBus bus;
  test::FakeLoginSessions logind{bus.address()};
  LogindSessionDirectory directory{DBusBus::at(bus.address())};
  std::vector<std::string> lines;
  AgentAdmission admission{directory, [this](const std::string& line) { lines.push_back(line); }};
};

TEST_F(AgentAdmissionTest, OnlyAnActiveGraphicalUserSessionOnTheSeatIsServedAndOnlyOnce) {
  struct Case {
    const char* why;
    pid_t pid;
    std::optional<LoginSession> session;  // none: the process belongs to no session
    const char* refusal;                  // none: admitted
  };
  LoginSession inactive = desktop("c3");
  inactive.active = false;
  inactive.type = "wayland";
  LoginSession console = desktop("c4");
  console.type = "tty";
  LoginSession greeter = desktop("c5");
  greeter.sessionClass = "greeter";
  LoginSession remote = desktop("c6");
  remote.seat = "";
  LoginSession otherSeat = desktop("c7");
  otherSeat.seat = "seat1";
  const Case cases[] = {
      {"an active X11 desktop", 101, desktop("c1"), nullptr},
      {"an active Wayland desktop", 109, [] { auto s = desktop("c9"); s.type = "wayland"; return s; }(),
       nullptr},
      {"no session", 102, std::nullopt, "不屬於任何登入工作階段"},
      {"an inactive session", 103, inactive, "目前不在前景（未啟用）"},
      {"a text console", 104, console, "不是圖形工作階段（類型 tty）"},
      {"the login screen", 105, greeter, "不是使用者工作階段（類別 greeter）"},
      {"a session without a seat", 106, remote, "（沒有座位）"},
      {"a session on another seat", 107, otherSeat, "（座位 seat1）"},
      {"a second agent in the first session", 108, desktop("c1"), "已有代理程式連線"},
      {"another user's session", 110, desktop("c10", 1001), "屬於 uid 1001，不是連線者的"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.why);
    // A row without a session registers no process, so logind knows nothing of that pid.
    if (row.session) logind.addProcess(row.pid, *row.session);
    lines.clear();
    const auto decision = admission.admit(PeerCredentials{student, row.pid});
    EXPECT_EQ(decision.admitted, row.refusal == nullptr) << decision.reason;
    // Every decision, admitted or refused, writes exactly one log line.
    ASSERT_EQ(lines.size(), 1u);
    if (row.refusal) {
      EXPECT_NE(decision.reason.find(row.refusal), std::string::npos) << decision.reason;
      // The refusal line names the peer's uid and pid and quotes the reason.
      EXPECT_NE(lines[0].find("拒絕代理程式連線（uid 1000, pid " + std::to_string(row.pid) + "）"),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(decision.reason), std::string::npos) << lines[0];
    } else {
      // An admitted decision reports the id of the session the pid belongs to.
      EXPECT_EQ(decision.sessionID, row.session->id);
    }
  }

  // Once the first agent has gone, the session may have another.
  admission.release("c1");
  // Pid 108 was refused above only because c1 was taken; after release the same request is
  // admitted.
  EXPECT_TRUE(admission.admit(PeerCredentials{student, 108}).admitted);
}

TEST(AgentAdmissionWithoutLogindTest, ALoginManagerThatCannotBeAskedRefusesWithItsReason) {
  test::TempDir folder;
  // The bus address names a socket that is never created, so every logind query fails.
  LogindSessionDirectory directory{DBusBus::at("unix:path=" + (folder / "none").string())};
  std::vector<std::string> lines;
  AgentAdmission admission{directory, [&](const std::string& line) { lines.push_back(line); }};
  const auto decision = admission.admit(PeerCredentials{student, 101});
  EXPECT_FALSE(decision.admitted);
  EXPECT_NE(decision.reason.find("無法向登入管理員 (logind) 查詢工作階段"), std::string::npos);
  // The failed query still produces exactly one log line.
  EXPECT_EQ(lines.size(), 1u);
}

// A process of another real user connects to a socket of ours: the kernel, not the peer, says
// who it is, and the admission holds it to that user's own session.
TEST_F(AgentAdmissionTest, TheKernelsCredentialsOfAnotherUserAreWhatIsChecked) {
  // Switching a child process to uid 65534 needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
  if (!std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "setpriv or python3 missing";
  }
  // The uid and gid that setpriv switches the child to below.
  constexpr std::uint32_t nobody = 65534;
  test::TempDir folder;
  ::chmod(folder.path().c_str(), 0755);
  const std::string path = (folder / "agent.sock").string();
  // SOCK_CLOEXEC keeps the listening socket from being inherited across the child's exec.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero-initialised address and the size minus one leave sun_path terminated even for a long
  // path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::chmod(path.c_str(), 0777);
  ASSERT_EQ(::listen(listening, 4), 0);

  // setpriv and python3 each replace the process image rather than start a new process, so the pid
  // that connects is the forked child's.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The script connects and then blocks in recv until the parent closes the connection, which
    // ends it with exit status 0.
    const char* script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.recv(1)\n";
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            "/usr/bin/python3", "-c", script, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pollfd ready{listening, POLLIN, 0};
  // Waits up to ten seconds for the child to connect, so a child that never runs cannot hang the
  // test.
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "the other user's process never connected";
  const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);

  // The uid and pid come from the connected socket itself, not from anything the peer sends.
  const auto peer = unixPeerCredentials(connection);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->uid, nobody);
  EXPECT_EQ(peer->pid, child);

  // Its process sits in the student's session (started there, then switched user): refused.
  logind.addProcess(child, desktop("c20", student));
  // The pid's session belongs to uid 1000 but the peer is uid 65534, so the session owner does not
  // match.
  auto decision = admission.admit(*peer);
  EXPECT_FALSE(decision.admitted);
  EXPECT_NE(decision.reason.find("屬於 uid 1000，不是連線者的"), std::string::npos) << decision.reason;
  // In a desktop session of its own user it is served.
  logind.addProcess(child, desktop("c21", nobody));
  // Registering the same pid again with a session owned by 65534 replaces the earlier record, and
  // the owner now matches.
  decision = admission.admit(*peer);
  EXPECT_TRUE(decision.admitted) << decision.reason;

  ::close(connection);
  ::close(listening);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A clean exit shows the child's recv returned once the connection was closed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
