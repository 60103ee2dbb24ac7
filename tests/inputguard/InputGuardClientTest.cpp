// The client the lock service uses, against a guard on its own thread over a real Unix socket
// in a temporary folder: the answers and the texts the lock shows.

#include "inputguard/InputGuardClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "inputguard/FakeInputDeviceLayer.h"
#include "inputguard/GuardOnThread.h"
#include "support/TempDir.h"

namespace orvessa {
namespace {

using namespace std::chrono_literals;
using test::FakeInputDeviceLayer;
using Error = InputGuardClient::Error;

// A keyboard at event0 and a power button at event1. Each test starts the guard itself, choosing
// the uid it serves.
class InputGuardClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devices.add("/dev/input/event0", "AT keyboard", FakeInputDeviceLayer::keyboard());
    devices.add("/dev/input/event1", "Power Button", FakeInputDeviceLayer::powerButton());
  }
  // Stops and joins the guard's thread before the fixture's devices and folder are destroyed.
  void TearDown() override { stopGuard(); }

  void startGuard(uid_t served) { guard.start(devices, socketPath, served); }
  void stopGuard() { guard.stop(); }

  // Waits, a few seconds at most, for the guard's thread to reach a state.
  template <typename Condition>
  bool eventually(Condition condition) {
    // 300 polls 10 ms apart give about 3 s.
    for (int i = 0; i < 300; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir folder;
  // The socket lives in the test's own temporary folder, so every test starts with no socket file.
  std::string socketPath = (folder / "input-guard.sock").string();
  FakeInputDeviceLayer devices;
  test::GuardOnThread guard;
};

TEST_F(InputGuardClientTest, NoGuardListeningIsGuardNotInstalled) {
  // No guard was started, so nothing listens at the path.
  InputGuardClient absent(socketPath);
  EXPECT_EQ(absent.connect(), Error::notInstalled);
  // A socket file left behind by a guard that is gone.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  // bind creates the socket file, and the close leaves it with no listener, so the connect below
  // is still refused.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_EQ(absent.connect(), Error::notInstalled);
  EXPECT_EQ(InputGuardClient::describe(Error::notInstalled), "guard not installed");
}

TEST_F(InputGuardClientTest, GrabsReceivesKeysAndReleases) {
  // Serving our own effective uid, so this process is an accepted peer.
  startGuard(::geteuid());
  InputGuardClient client(socketPath);
  ASSERT_EQ(client.connect(), Error::none);
  int held = -1;
  ASSERT_EQ(client.grab(5s, &held), Error::none);
  EXPECT_EQ(held, 1);
  EXPECT_TRUE(devices.isGrabbed("/dev/input/event0"));
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event1"));

  devices.press("/dev/input/event0", KEY_LEFTMETA, 1);
  devices.press("/dev/input/event0", KEY_U, 1);
  std::vector<InputGuardClient::KeyEvent> keys;
  // Keys cross the guard's thread asynchronously, so receive is polled until both have arrived,
  // and each receive must succeed.
  EXPECT_TRUE(eventually([&] {
    EXPECT_EQ(client.receive(keys), Error::none);
    return keys.size() >= 2;
  }));
  EXPECT_EQ(keys, (std::vector<InputGuardClient::KeyEvent>{{KEY_LEFTMETA, 1}, {KEY_U, 1}}));

  ASSERT_EQ(client.release(5s), Error::none);
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event0"));
}

TEST_F(InputGuardClientTest, RefusalsArriveAsTheirErrors) {
  // Set before the guard starts, so the first grab fails with EBUSY and arrives as deviceBusy.
  devices.refuseGrab("/dev/input/event0", EBUSY);
  startGuard(::geteuid());
  InputGuardClient client(socketPath);
  ASSERT_EQ(client.connect(), Error::none);
  EXPECT_EQ(client.grab(5s), Error::deviceBusy);
  EXPECT_EQ(InputGuardClient::describe(Error::deviceBusy), "device busy");
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event0"));

  // While this client is connected, a second one is turned away.
  InputGuardClient second(socketPath);
  // The connection is accepted; the refusal comes only when grab is asked for.
  ASSERT_EQ(second.connect(), Error::none);
  EXPECT_EQ(second.grab(5s), Error::anotherClient);
}

TEST_F(InputGuardClientTest, PeerOfAnotherUidIsRefused) {
  // A uid other than ours, so the guard refuses this peer's grab.
  startGuard(::geteuid() + 1000);
  InputGuardClient client(socketPath);
  ASSERT_EQ(client.connect(), Error::none);
  EXPECT_EQ(client.grab(5s), Error::notPermitted);
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event0"));
}

TEST_F(InputGuardClientTest, ClientGoneReleasesEverything) {
  startGuard(::geteuid());
  {
    InputGuardClient client(socketPath);
    ASSERT_EQ(client.connect(), Error::none);
    ASSERT_EQ(client.grab(5s), Error::none);
    ASSERT_TRUE(devices.isGrabbed("/dev/input/event0"));
  }
  // The client's destructor at the end of the scope closes the connection, and the guard releases
  // the devices on its own thread, hence the wait.
  EXPECT_TRUE(eventually([&] { return !devices.isGrabbed("/dev/input/event0"); }));
  // The guard serves the next client.
  InputGuardClient next(socketPath);
  ASSERT_EQ(next.connect(), Error::none);
  // After the release, a new client can grab again without the guard being restarted.
  EXPECT_EQ(next.grab(5s), Error::none);
}

}  // namespace
}  // namespace orvessa
