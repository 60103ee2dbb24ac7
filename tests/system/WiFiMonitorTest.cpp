/*
 * Tests for WiFiMonitor's static helpers and its change delivery. The helpers choose a local
 * address from interface records, list the system's interfaces against a fake sysfs root, tell the
 * wireless link's state from sysfs folders, and fall back to a placeholder network name.
 * ScriptedSource stands in for the platform: the test sets its name and fires its watcher from a
 * separate thread. The last test checks that a change reaches onWiFiChange only when the main
 * queue runs, and that none arrives once the monitor is gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ManualScheduler.h"
#include "support/TempDir.h"
#include "system/WiFiMonitor.h"

namespace {

using orvessa::NetworkInterfaceRecord;
using orvessa::WiFiMonitor;

// Builds a record that is up and running and not loopback, as the cases' names treat the third to
// fifth fields; only `physical` varies.
NetworkInterfaceRecord up(std::string name, std::string address, bool physical) {
  return {std::move(name), std::move(address), true, true, false, physical};
}

TEST(WiFiMonitorTest, ChoosesTheLocalAddressByInterfaceKind) {
  const NetworkInterfaceRecord loopback{"lo", "127.0.0.1", true, true, true, false};
  const NetworkInterfaceRecord down{"enp3s0", "10.0.0.7", false, false, false, true};
  const NetworkInterfaceRecord notRunning{"enp3s0", "10.0.0.7", true, false, false, true};
  struct Case {
    const char* name;
    std::vector<NetworkInterfaceRecord> interfaces;
    const char* expected;
  };
  const Case cases[] = {
      {"a USB Ethernet adapter wins over a VPN tunnel listed first",
       {loopback, up("tun0", "10.8.0.2", false), up("enx00e04c680001", "192.168.5.20", true)},
       "192.168.5.20"},
      {"the first physical interface wins",
       {up("wlp2s0", "192.168.1.30", true), up("enp3s0", "192.168.1.31", true)},
       "192.168.1.30"},
      {"without a physical interface, the last other one",
       {up("docker0", "172.17.0.1", false), up("tun0", "10.8.0.2", false)}, "10.8.0.2"},
      {"link-local addresses are skipped",
       {up("enp3s0", "169.254.10.2", true), up("br0", "10.1.1.1", false)}, "10.1.1.1"},
      {"only a link-local address", {loopback, up("enp3s0", "169.254.10.2", true)}, "127.0.0.1"},
      {"interfaces that are down or not running are skipped", {down, notRunning}, "127.0.0.1"},
      {"nothing at all", {}, "127.0.0.1"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(WiFiMonitor::chooseLocalIPAddress(testCase.interfaces), testCase.expected);
  }
}

// The interfaces come from the real system, but `physical` is judged only from the given sysfs
// root, so an empty root makes loopback non-physical.
TEST(WiFiMonitorTest, ListsTheSystemsAddressesAndTellsPhysicalDevicesFromSysfs) {
  // Loopback exists everywhere; a fake sysfs says whether it has a device behind it.
  orvessa::test::TempDir sysfs;
  auto loopbackOf = [](const std::vector<NetworkInterfaceRecord>& records) {
    for (const auto& record : records) {
      if (record.name == "lo") return std::optional<NetworkInterfaceRecord>(record);
    }
    return std::optional<NetworkInterfaceRecord>();
  };
  auto plain = loopbackOf(WiFiMonitor::listInterfaces(sysfs.path()));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->address, "127.0.0.1");
  EXPECT_TRUE(plain->loopback);
  EXPECT_FALSE(plain->physical);

  // A device folder plus type "1" is what makes the same loopback count as physical.
  std::filesystem::create_directories(sysfs / "class/net/lo/device");
  std::ofstream(sysfs / "class/net/lo/type") << "1\n";
  EXPECT_TRUE(loopbackOf(WiFiMonitor::listInterfaces(sysfs.path()))->physical);
}

// A wireless source the test drives: it reports what it is told and calls the watcher from a
// thread of its own, as the platform would.
class ScriptedSource final : public orvessa::WirelessStatusSource {
 public:
  std::optional<std::string> currentNetworkName() override {
    std::lock_guard guard(lock);
    return name;
  }
  void watch(std::function<void()> onChange) override {
    std::lock_guard guard(lock);
    handler = std::move(onChange);
  }
  void stopWatching() override {
    std::lock_guard guard(lock);
    handler = nullptr;
    stopped = true;
  }
  // The handler is copied under the lock and called outside it, so a handler that calls
  // currentNetworkName does not block on a lock already held. Joining makes the call finish before
  // this returns.
  void notifyFromPlatformThread() {
    std::function<void()> copy;
    {
      std::lock_guard guard(lock);
      copy = handler;
    }
    std::thread([copy] {
      if (copy) copy();
    }).join();
  }

  std::mutex lock;
  std::optional<std::string> name;
  std::function<void()> handler;
  bool stopped = false;
};

TEST(WiFiMonitorTest, TellsWhetherAWirelessInterfaceExistsAndIsUpFromSysfs) {
  using orvessa::WirelessLink;
  orvessa::test::TempDir sysfs;
  const auto net = sysfs.path() / "class/net";
  const auto addInterface = [&](const std::string& name, bool wireless, const char* operstate) {
    std::filesystem::create_directories(net / name);
    if (wireless) std::filesystem::create_directories(net / name / "wireless");
    std::ofstream(net / name / "operstate") << operstate << "\n";
  };
  // With no class/net folder at all, the answer is absent rather than an error.
  EXPECT_EQ(WiFiMonitor::wirelessLink(sysfs.path()), WirelessLink::absent);  // no class/net at all
  addInterface("lo", false, "unknown");
  addInterface("enp3s0", false, "up");
  // Interfaces without a wireless subfolder never count, even one that is up.
  EXPECT_EQ(WiFiMonitor::wirelessLink(sysfs.path()), WirelessLink::absent);
  addInterface("wlp2s0", true, "down");
  EXPECT_EQ(WiFiMonitor::wirelessLink(sysfs.path()), WirelessLink::down);
  addInterface("wlan1", true, "up");
  // One wireless interface up is enough, even with another one down.
  EXPECT_EQ(WiFiMonitor::wirelessLink(sysfs.path()), WirelessLink::up);
}

TEST(WiFiMonitorTest, TheNameFallsBackToThePlaceholder) {
  ScriptedSource source;
  // An empty name, "<redacted>" and no name at all each give the "Wi-Fi" placeholder.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"Classroom-5G", "Classroom-5G"}, {"", "Wi-Fi"}, {"<redacted>", "Wi-Fi"},
      {std::nullopt, "Wi-Fi"}};
  for (const auto& [name, expected] : cases) {
    source.name = name;
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(source), expected);
  }
}

TEST(WiFiMonitorTest, DeliversANewNameOnTheMainQueue) {
  orvessa::ManualScheduler scheduler;
  auto source = std::make_shared<ScriptedSource>();
  auto monitor = WiFiMonitor::create(source, scheduler.makeQueue("main"));
  std::vector<std::string> delivered;
  monitor->onWiFiChange = [&](std::string name) { delivered.push_back(name); };
  monitor->start();

  source->name = "Classroom-5G";
  source->notifyFromPlatformThread();
  // The handler ran on another thread, but delivery waits for the main queue, so nothing has
  // arrived yet.
  EXPECT_TRUE(delivered.empty());
  scheduler.runUntilIdle();
  EXPECT_EQ(delivered, std::vector<std::string>{"Classroom-5G"});

  // A notice still on its way when the monitor goes is dropped; the monitor stops watching.
  source->name = std::nullopt;
  source->notifyFromPlatformThread();
  // The monitor goes after the notice was queued but before the queue ran; the queued task must
  // then deliver nothing.
  monitor.reset();
  EXPECT_TRUE(source->stopped);
  scheduler.runUntilIdle();
  EXPECT_EQ(delivered.size(), 1u);
}

}  // namespace
