/*
 * Tests the NetworkManager-backed wireless source against a fake NetworkManager on a private bus.
 * The source is checked both by direct reads of currentNetworkName and through a WiFiMonitor. The
 * monitor's notices are posted to a ManualScheduler queue and reach onWiFiChange, which appends to
 * delivered_, only when the test runs that queue. deliverUntil therefore alternates sleeping with
 * draining. When no usable wireless name is known, both getCurrentSSID and the monitor report the
 * placeholder "Wi-Fi".
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/FakeNetworkManager.h"
#include "platform/PrivateBus.h"
#include "platform/linux/NetworkManagerWirelessSource.h"
#include "runtime/ManualScheduler.h"
#include "system/WiFiMonitor.h"

namespace {

using orvessa::DBusBus;
using orvessa::NetworkManagerWirelessSource;
using orvessa::WiFiMonitor;

class NetworkManagerWirelessSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<NetworkManagerWirelessSource> makeSource() {
    return std::make_shared<NetworkManagerWirelessSource>(DBusBus::at(bus_.address()));
  }

  // Runs the main queue as the platform thread posts to it, until `count` names have arrived (a
  // few seconds at most), then a little longer so that a notice too many would show.
  void deliverUntil(std::size_t count) {
    for (int attempt = 0; attempt < 300 && delivered_.size() < count; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Draining after each sleep is what delivers the names: without runUntilIdle the posted
      // tasks stay queued and delivered_ never grows.
      scheduler_.runUntilIdle();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scheduler_.runUntilIdle();
  }

  std::shared_ptr<WiFiMonitor> startMonitor() {
    // Each monitor gets a fresh source on the private bus and the scheduler's "main" queue, so its
    // callbacks run only inside runUntilIdle.
    auto monitor = WiFiMonitor::create(makeSource(), scheduler_.makeQueue("main"));
    monitor->onWiFiChange = [this](std::string name) { delivered_.push_back(name); };
    monitor->start();
    return monitor;
  }

  // Declared first, so the bus is built before the scheduler and destroyed after it.
  orvessa::test::PrivateBus bus_;
  orvessa::ManualScheduler scheduler_;
  std::vector<std::string> delivered_;
};

TEST_F(NetworkManagerWirelessSourceTest, ReadsTheNameOfTheActiveWirelessConnection) {
  orvessa::test::FakeNetworkManager networkManager(bus_.address());
  auto source = makeSource();
  EXPECT_EQ(source->currentNetworkName(), std::nullopt);  // wired only

  networkManager.setWiFi("Classroom 5G");
  EXPECT_EQ(source->currentNetworkName(), "Classroom 5G");
  // The name is still found when the access point is known only on the device.
  networkManager.setWiFi("Library", /*accessPointOnDeviceOnly=*/true);
  EXPECT_EQ(source->currentNetworkName(), "Library");
  networkManager.setWiFi("<redacted>");
  // For this name getCurrentSSID gives the placeholder rather than the name itself.
  EXPECT_EQ(WiFiMonitor::getCurrentSSID(*source), "Wi-Fi");
}

TEST_F(NetworkManagerWirelessSourceTest, WithoutNetworkManagerTheNameIsThePlaceholder) {
  auto source = makeSource();
  EXPECT_EQ(source->currentNetworkName(), std::nullopt);
  EXPECT_EQ(WiFiMonitor::getCurrentSSID(*source), "Wi-Fi");
}

TEST_F(NetworkManagerWirelessSourceTest, ChangesReachTheMonitorOnTheMainQueue) {
  orvessa::test::FakeNetworkManager networkManager(bus_.address());
  auto monitor = startMonitor();

  networkManager.setWiFi("Classroom 5G");
  deliverUntil(1);
  EXPECT_EQ(delivered_, std::vector<std::string>{"Classroom 5G"});

  // A change of signal strength is no notice: only the connection change after it arrives.
  networkManager.announceStrengthChange();
  // A connection ending arrives as the placeholder "Wi-Fi", not as an empty name.
  networkManager.setWiFi(std::nullopt);
  deliverUntil(2);
  EXPECT_EQ(delivered_, (std::vector<std::string>{"Classroom 5G", "Wi-Fi"}));
}

TEST_F(NetworkManagerWirelessSourceTest, ANetworkManagerThatStartsLaterIsNoticed) {
  // The monitor starts before the fake exists. The fake's later appearance on the bus alone yields
  // one notice: the placeholder, since no Wi-Fi was set.
  auto monitor = startMonitor();
  orvessa::test::FakeNetworkManager networkManager(bus_.address());
  deliverUntil(1);
  ASSERT_EQ(delivered_, std::vector<std::string>{"Wi-Fi"});
}

}  // namespace
