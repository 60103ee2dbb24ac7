// The guard's decisions on a fake device layer: who it serves, what it grabs, what it lets go
// and when. The client's end is a real socket pair; the guard is stepped by hand.

#include "inputguard/InputGuard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "inputguard/FakeInputDeviceLayer.h"

namespace orvessa {
namespace {

using test::FakeInputDeviceLayer;
using Type = InputGuardMessage::Type;
using Refusal = InputGuardMessage::Refusal;

// Shares one fake device layer and one guard serving the test's own effective uid, so socketpair
// peers pass its uid check; the guard's log lines collect in `log`.
class InputGuardTest : public ::testing::Test {
 protected:
  // A connected client of `uid`'s guard; the guard's end is handed to it as accepted.
  int connect() {
    int ends[2];
    // SOCK_NONBLOCK lets the reads in answers() stop when nothing is waiting instead of blocking
    // the test.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    guard.adoptConnection(ends[1]);
    return ends[0];
  }

  void send(int fd, InputGuardMessage message) {
    const auto bytes = message.encode();
    // Every record encodes to 8 bytes, so a short write fails here and not later as a missing
    // answer.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 8);
  }

  // A few turns of the guard, then every record that reached the client. `closed` tells
  // whether the guard hung up.
  std::vector<InputGuardMessage> answers(int fd, bool* closed = nullptr) {
    // A zero timeout makes each turn poll without waiting, so the test never stalls on an idle
    // guard.
    for (int i = 0; i < 3; ++i) guard.runOnce(std::chrono::milliseconds(0));
    std::vector<InputGuardMessage> records;
    std::uint8_t bytes[8];
    ssize_t got;
    // MSG_WAITALL asks for whole 8-byte records. The loop ends at the first recv that is not 8
    // bytes: -1 once drained, 0 once the guard has closed its end.
    while ((got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT | MSG_WAITALL)) == 8) {
      records.push_back(*InputGuardMessage::decode(bytes));
    }
    // Only a 0 from recv, an orderly hangup, counts as closed; -1 (nothing more yet) leaves the
    // connection open.
    if (closed != nullptr) *closed = got == 0;
    return records;
  }

  int timesLogged(const std::string& text) const {
    // Matches substrings, so a line's start is enough; counting lets a test check a line was
    // logged exactly once.
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  bool logged(const std::string& text) const { return timesLogged(text) > 0; }

  // Seven devices, event0 to event6. The first five are the ones the grab tests expect held, so a
  // grab of all of them reports 5; the power button and lid switch stay free.
  void addEveryKind() {
    devices.add("/dev/input/event0", "AT keyboard", FakeInputDeviceLayer::keyboard());
    devices.add("/dev/input/event1", "USB mouse", FakeInputDeviceLayer::mouse());
    devices.add("/dev/input/event2", "Touchpad", FakeInputDeviceLayer::touchpad());
    devices.add("/dev/input/event3", "Touchscreen", FakeInputDeviceLayer::touchscreen());
    devices.add("/dev/input/event4", "Pen tablet", FakeInputDeviceLayer::tablet());
    devices.add("/dev/input/event5", "Power Button", FakeInputDeviceLayer::powerButton());
    devices.add("/dev/input/event6", "Lid Switch", FakeInputDeviceLayer::lidSwitch());
  }

  FakeInputDeviceLayer devices;
  std::vector<std::string> log;
  // Declared after `devices` and `log`, so both exist before the guard is constructed with a
  // reference to one and a callback writing to the other.
  InputGuard guard{devices, ::geteuid(), [this](const std::string& line) { log.push_back(line); }};
};

TEST_F(InputGuardTest, ServesOnlyTheServiceUserAndOnlyOneClient) {
  struct Case {
    const char* peer;
    uid_t served;
    bool socket;
    const char* logLine;
  };
  const Case cases[] = {
      {"right uid", ::geteuid(), true, "client connected"},
      {"wrong uid", ::geteuid() + 1000, true, "serves uid"},
      {"no credentials", ::geteuid(), false, "without credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    FakeInputDeviceLayer layer;
    layer.add("/dev/input/event0", "AT keyboard", FakeInputDeviceLayer::keyboard());
    std::vector<std::string> lines;
    // Each case gets its own layer and guard, so the served uid can differ from the fixture's.
    InputGuard one(layer, c.served, [&](const std::string& line) { lines.push_back(line); });
    int ends[2];
    if (c.socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    } else {
      ASSERT_EQ(::pipe(ends), 0);  // not a socket: the kernel has no peer to name
    }
    one.adoptConnection(ends[1]);
    // Only the case with the matching uid and a real socket ends with a client.
    const bool served = c.served == ::geteuid() && c.socket;
    EXPECT_EQ(one.hasClient(), served);
    bool logged = false;
    for (const auto& line : lines) logged |= line.find(c.logLine) != std::string::npos;
    EXPECT_TRUE(logged) << "no log line with \"" << c.logLine << "\"";
    // A refused socket peer gets one notPermitted record and then end of file. The pipe case reads
    // nothing back.
    if (c.socket && !served) {
      std::uint8_t bytes[8];
      ASSERT_EQ(::recv(ends[0], bytes, 8, MSG_WAITALL), 8);
      EXPECT_EQ(*InputGuardMessage::decode(bytes), InputGuardMessage::refusal(Refusal::notPermitted));
      EXPECT_EQ(::recv(ends[0], bytes, 8, 0), 0) << "the refused peer is hung up on";
    }
    // In no case does adopting a connection open a device.
    EXPECT_FALSE(layer.isOpen("/dev/input/event0"));
    ::close(ends[0]);
  }
}

TEST_F(InputGuardTest, SecondClientIsRefusedAndTheFirstKeepsItsGrab) {
  addEveryKind();
  const int first = connect();
  send(first, {Type::grab});
  // The record's last field counts the devices held: five of the seven.
  ASSERT_EQ(answers(first), (std::vector<InputGuardMessage>{{Type::grabbed, 0, 5}}));
  const int second = connect();
  bool closed = false;
  EXPECT_EQ(answers(second, &closed),
            (std::vector<InputGuardMessage>{InputGuardMessage::refusal(Refusal::anotherClient)}));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(logged("another client is connected"));
  EXPECT_TRUE(devices.isGrabbed("/dev/input/event0"));
  ::close(first);
  ::close(second);
}

TEST_F(InputGuardTest, GrabsWhatTypesOrPointsOnSeat0AndLeavesTheRestFree) {
  addEveryKind();
  // Devices udev gave to other seats belong to the people at those seats; one that names its
  // seat as seat0 is the computer's own.
  devices.add("/dev/input/event7", "Seat 1 keyboard", FakeInputDeviceLayer::keyboard(), "seat1");
  // Any seat name other than seat0 counts as another seat, odd names included; event9, explicitly
  // on seat0, is grabbed.
  devices.add("/dev/input/event8", "Seat 2 mouse", FakeInputDeviceLayer::mouse(), "seat-lab2");
  devices.add("/dev/input/event9", "Dock keyboard", FakeInputDeviceLayer::keyboard(), "seat0");
  const int client = connect();
  send(client, {Type::grab});
  // Six are held: the five grabbable kinds plus the seat0 dock keyboard.
  ASSERT_EQ(answers(client), (std::vector<InputGuardMessage>{{Type::grabbed, 0, 6}}));
  const std::pair<const char*, bool> expected[] = {
      {"/dev/input/event0", true},  {"/dev/input/event1", true},  {"/dev/input/event2", true},
      {"/dev/input/event3", true},  {"/dev/input/event4", true},  {"/dev/input/event5", false},
      {"/dev/input/event6", false}, {"/dev/input/event7", false}, {"/dev/input/event8", false},
      {"/dev/input/event9", true},
  };
  for (const auto& [path, grabbed] : expected) {
    EXPECT_EQ(devices.isGrabbed(path), grabbed) << path;
  }
  // The free ones are not even kept open; another seat's are never opened.
  for (const char* path :
       {"/dev/input/event5", "/dev/input/event6", "/dev/input/event7", "/dev/input/event8"}) {
    EXPECT_FALSE(devices.isOpen(path)) << path;
  }
  EXPECT_TRUE(logged("grabbed /dev/input/event2 (Touchpad, touchpad)"));
  EXPECT_TRUE(logged("left free: /dev/input/event6 (Lid Switch, lid switch)"));
  EXPECT_TRUE(logged("left alone: /dev/input/event8 belongs to seat-lab2, not seat0"));
  ::close(client);
}

TEST_F(InputGuardTest, BusyDeviceRefusesTheWholeGrab) {
  addEveryKind();
  // One busy device fails the whole grab, so the devices grabbed before it are let go again and
  // none of event0 to event2 stays held.
  devices.refuseGrab("/dev/input/event3", EBUSY);
  const int client = connect();
  send(client, {Type::grab});
  EXPECT_EQ(answers(client),
            (std::vector<InputGuardMessage>{InputGuardMessage::refusal(Refusal::deviceBusy)}));
  for (const char* path : {"/dev/input/event0", "/dev/input/event1", "/dev/input/event2"}) {
    EXPECT_FALSE(devices.isGrabbed(path)) << path << " held after a refused grab";
  }
  EXPECT_TRUE(logged("could not grab /dev/input/event3 (Touchscreen, touchscreen): Device or resource busy"));
  // Later, with the device free, the grab is taken.
  devices.refuseGrab("/dev/input/event3", 0);
  send(client, {Type::grab});
  // The refusal left the client connected, so the same connection can retry.
  EXPECT_EQ(answers(client), (std::vector<InputGuardMessage>{{Type::grabbed, 0, 5}}));
  ::close(client);
}

TEST_F(InputGuardTest, DevicePluggedInWhileGrabbedIsGrabbed) {
  devices.add("/dev/input/event0", "AT keyboard", FakeInputDeviceLayer::keyboard());
  const int client = connect();
  send(client, {Type::grab});
  ASSERT_EQ(answers(client), (std::vector<InputGuardMessage>{{Type::grabbed, 0, 1}}));

  devices.add("/dev/input/event7", "USB keyboard", FakeInputDeviceLayer::keyboard());
  devices.add("/dev/input/event8", "Sleep Button", FakeInputDeviceLayer::powerButton());
  // The guard's own rescans grab hot-plugged devices without sending the client anything; the
  // sleep button stays free.
  EXPECT_TRUE(answers(client).empty());
  EXPECT_TRUE(devices.isGrabbed("/dev/input/event7"));
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event8"));

  // One that another program holds is reported; the others stay held.
  devices.add("/dev/input/event9", "USB mouse", FakeInputDeviceLayer::mouse());
  devices.refuseGrab("/dev/input/event9", EBUSY);
  // The 2 matches the devices still held, event0 and event7.
  EXPECT_EQ(answers(client),
            (std::vector<InputGuardMessage>{InputGuardMessage::refusal(Refusal::deviceBusy, 2)}));
  EXPECT_TRUE(devices.isGrabbed("/dev/input/event0"));
  EXPECT_TRUE(devices.isGrabbed("/dev/input/event7"));

  // Another seat's keyboard plugged in is left alone, and said so once, not at every rescan.
  devices.add("/dev/input/event10", "Seat 1 keyboard", FakeInputDeviceLayer::keyboard(), "seat1");
  // Called only to turn the guard; the records are ignored. Adding event11 then forces another
  // rescan, where a repeated "left alone" line would show.
  answers(client);
  devices.add("/dev/input/event11", "Sleep Button", FakeInputDeviceLayer::powerButton());
  answers(client);
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event10"));
  EXPECT_FALSE(devices.isOpen("/dev/input/event10"));
  EXPECT_EQ(timesLogged("left alone: /dev/input/event10 belongs to seat1"), 1);

  // A held device unplugged is let go without fuss.
  devices.unplug("/dev/input/event7");
  answers(client);
  // The one device left is event0, since event9 was busy and never held.
  EXPECT_EQ(guard.heldDevices(), 1u);
  EXPECT_TRUE(logged("device gone: /dev/input/event7"));
  ::close(client);
}

TEST_F(InputGuardTest, ClientGoneReleasesEverythingAndLaterDevicesStayFree) {
  addEveryKind();
  const int client = connect();
  send(client, {Type::grab});
  ASSERT_EQ(answers(client).size(), 1u);
  ::close(client);
  // One turn is enough for the guard to see the hangup and let every device go.
  guard.runOnce(std::chrono::milliseconds(0));
  EXPECT_FALSE(guard.hasClient());
  for (int i = 0; i <= 6; ++i) {
    const std::string path = "/dev/input/event" + std::to_string(i);
    EXPECT_FALSE(devices.isGrabbed(path)) << path;
    EXPECT_FALSE(devices.isOpen(path)) << path;
  }
  // 5 is the number of devices held when the client left.
  EXPECT_TRUE(logged("released 5 devices: client gone"));
  devices.add("/dev/input/event7", "USB keyboard", FakeInputDeviceLayer::keyboard());
  guard.runOnce(std::chrono::milliseconds(0));
  // With no client, a newly plugged keyboard is not grabbed.
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event7"));
}

TEST_F(InputGuardTest, KeyEventsReachTheClientOnlyWhileGrabbed) {
  addEveryKind();
  const int client = connect();
  send(client, {Type::grab});
  ASSERT_EQ(answers(client).size(), 1u);
  // Value 1 is a press and 0 a release; each reaches the client as a key record carrying the code
  // and value.
  devices.press("/dev/input/event0", KEY_U, 1);
  devices.press("/dev/input/event0", KEY_U, 0);
  EXPECT_EQ(answers(client),
            (std::vector<InputGuardMessage>{{Type::key, KEY_U, 1}, {Type::key, KEY_U, 0}}));

  send(client, {Type::release});
  // A release is answered with a released record whose other fields are zero.
  EXPECT_EQ(answers(client), (std::vector<InputGuardMessage>{{Type::released, 0, 0}}));
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event0"));
  devices.press("/dev/input/event0", KEY_A, 1);
  EXPECT_TRUE(answers(client).empty());
  EXPECT_TRUE(guard.hasClient()) << "a release keeps the client";
  ::close(client);
}

TEST_F(InputGuardTest, RecordOfAnotherVersionIsRefusedAndReleases) {
  addEveryKind();
  const int client = connect();
  send(client, {Type::grab});
  ASSERT_EQ(answers(client).size(), 1u);
  auto bytes = InputGuardMessage{Type::release}.encode();
  // Byte 0 carries the version; setting it to 2 makes the guard refuse, hang up and let go of
  // every device.
  bytes[0] = 2;
  ASSERT_EQ(::write(client, bytes.data(), bytes.size()), 8);
  bool closed = false;
  EXPECT_EQ(answers(client, &closed),
            (std::vector<InputGuardMessage>{InputGuardMessage::refusal(Refusal::unsupportedVersion)}));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(devices.isGrabbed("/dev/input/event0"));
  ::close(client);
}

}  // namespace
}  // namespace orvessa
