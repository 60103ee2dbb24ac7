#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/AgentClient.h"
#include "student/AgentSocket.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace AgentSocket = orvessa::AgentSocket;

// A computer's root for the service's unit: files where the package or a technician puts them.
class AgentSocketTest : public ::testing::Test {
 protected:
  void installUnit(const char* folder) const {
    fs::create_directories(root / folder);
    std::ofstream(root / folder / "orvessa-studentd.service") << "[Service]\n";
  }
  void maskUnit() const {
    fs::create_directories(root / "etc/systemd/system");
    fs::create_symlink("/dev/null", root / "etc/systemd/system/orvessa-studentd.service");
  }

  orvessa::test::TempDir world;
  fs::path root = world / "computer";
};

TEST_F(AgentSocketTest, TheServiceIsInstalledWhereItsUnitIsAndNotMasked) {
  EXPECT_FALSE(AgentSocket::serviceIsInstalled(root));
  for (const char* folder : {"usr/lib/systemd/system", "lib/systemd/system", "etc/systemd/system"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(root);
    installUnit(folder);
    EXPECT_TRUE(AgentSocket::serviceIsInstalled(root));
  }
  // The package's unit masked by a technician (or the mask the package's removal leaves).
  fs::remove_all(root);
  installUnit("usr/lib/systemd/system");
  maskUnit();
  EXPECT_FALSE(AgentSocket::serviceIsInstalled(root));
}

// At boot a session can start before the service has opened its socket: where the service is
// installed, a start at the service's own place is its agent all the same, and waits for it.
TEST_F(AgentSocketTest, AStartIsTheServicesAgentWhereItsSocketIsOrWhereItIsInstalled) {
  const std::vector<std::string> atDefault{"orvessa-student"};
  const std::string elsewhere = (world / "agent.sock").string();
  const std::vector<std::string> atOwnPlace{"orvessa-student", "--agent-socket", elsewhere};
  // This computer's own socket at the default place decides when no unit is under `root`.
  const bool machineSocket = AgentSocket::isPresent(orvessa::AgentClient::defaultSocketPath);
  EXPECT_EQ(AgentSocket::servesAgents(atDefault, root), machineSocket);
  EXPECT_FALSE(AgentSocket::servesAgents(atOwnPlace, root));

  installUnit("usr/lib/systemd/system");
  EXPECT_TRUE(AgentSocket::servesAgents(atDefault, root));
  // A socket of its own named: the installed service is not the one asked for.
  EXPECT_FALSE(AgentSocket::servesAgents(atOwnPlace, root));

  // Once that socket is there, it is.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(elsewhere.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, elsewhere.c_str(), elsewhere.size() + 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(AgentSocket::servesAgents(atOwnPlace, root));
  ::close(listening);

  maskUnit();
  EXPECT_EQ(AgentSocket::servesAgents(atDefault, root), machineSocket);
}

}  // namespace
