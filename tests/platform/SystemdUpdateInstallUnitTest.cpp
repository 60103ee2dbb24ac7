/*
 * Drives SystemdUpdateInstallUnit over a private D-Bus bus against FakeSystemd, which records the
 * method calls it receives and can be told to fail a method or how to end the jobs it starts. Each
 * test runs install through the fixture and compares the returned text with the expected message;
 * an empty optional is what an untouched fake yields. The tests cover a failed start call, the
 * job's result, exit status or signal, a wait that runs out, and a wait cut short by the stopping
 * callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "platform/FakeSystemd.h"
#include "platform/PrivateBus.h"
#include "platform/linux/SystemdUpdateInstallUnit.h"
#include "system/PackageUpdateHandOff.h"

namespace orvessa::test {
namespace {

using namespace std::chrono_literals;

class SystemdUpdateInstallUnitTest : public ::testing::Test {
 protected:
  // Builds a new unit on a fresh connection for every call, so each install uses the wait limit
  // passed here; the timeout test passes a short one.
  std::optional<std::string> install(std::chrono::milliseconds wait = 10s,
                                     const std::function<bool()>& stopping = nullptr) {
    SystemdUpdateInstallUnit unit(DBusBus::at(bus.address()), PackageUpdateHandOff::installerUnit,
                                  wait);
    return unit.install(stopping);
  }

  // Each test owns its bus; until a FakeSystemd is created on its address nobody answers for
  // systemd, and the ServiceUnknown case relies on that.
  PrivateBus bus;
};

TEST_F(SystemdUpdateInstallUnitTest, StartsTheInstallerUnitAndWaitsForItsJob) {
  FakeSystemd systemd(bus.address());
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(systemd.calls(), (std::vector<std::string>{
                                 "Subscribe", "StartUnit orvessa-update-install.service replace"}));
}

TEST_F(SystemdUpdateInstallUnitTest, EveryWayItEndsWithoutInstallingIsTold) {
  struct Row {
    const char* what;
    std::function<void(FakeSystemd&)> prepare;
    std::string told;
  };
  // Each row's prepare sets up the fake before install runs; exit status 14 is told as a refused,
  // not-newer version, while status 1 is told with its number.
  const std::vector<Row> rows{
      {"polkit refuses the start",
       [](FakeSystemd& systemd) {
         systemd.failWith("StartUnit", "org.freedesktop.DBus.Error.AccessDenied",
                          "Access denied");
       },
       "無法啟動系統安裝程式 orvessa-update-install.service：Access denied "
       "(org.freedesktop.DBus.Error.AccessDenied)"},
      {"the unit is not installed",
       [](FakeSystemd& systemd) {
         systemd.failWith("StartUnit", "org.freedesktop.systemd1.NoSuchUnit",
                          "Unit orvessa-update-install.service not found.");
       },
       "無法啟動系統安裝程式 orvessa-update-install.service：Unit "
       "orvessa-update-install.service not found. (org.freedesktop.systemd1.NoSuchUnit)"},
      {"the installer refuses a version that is not newer",
       [](FakeSystemd& systemd) { systemd.endJobsWith("failed", 14); },
       "更新套件的版本不比已安裝的版本新，已拒絕安裝"},
      {"the installer fails with a status of its own",
       [](FakeSystemd& systemd) { systemd.endJobsWith("failed", 1); },
       "系統安裝程式 orvessa-update-install.service 失敗（結束狀態 1）"},
      // Killed by SIGSEGV (11): a signal's number is no refusal's status.
      {"the installer crashes",
       [](FakeSystemd& systemd) { systemd.endJobsWith("failed", 11, 2); },
       "系統安裝程式 orvessa-update-install.service 異常結束（訊號 11）"},
      {"the job is canceled",
       [](FakeSystemd& systemd) { systemd.endJobsWith("canceled"); },
       "系統安裝程式 orvessa-update-install.service 未完成（canceled）"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh fake per row, so a failure set for one row never reaches the next.
    FakeSystemd systemd(bus.address());
    row.prepare(systemd);
    EXPECT_EQ(install(), row.told);
  }
}

TEST_F(SystemdUpdateInstallUnitTest, NoSystemdOnTheBusAndAJobThatNeverEndsAreTold) {
  // No fake exists yet, so the start call gets the bus's own ServiceUnknown error, and the text
  // must carry it.
  const auto nobody = install();
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->starts_with("無法啟動系統安裝程式 orvessa-update-install.service："))
      << *nobody;
  EXPECT_NE(nobody->find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
      << *nobody;

  FakeSystemd systemd(bus.address());
  // Jobs started from now on never end; the 50ms limit makes the timeout text come quickly.
  systemd.endJobsWith(std::nullopt);
  EXPECT_EQ(install(50ms), "系統安裝程式 orvessa-update-install.service 逾時未結束");
}

// The upgrade restarts the service while the service waits for the upgrade: the wait must end
// when the program does, not at its own limit (the text tells which of the two ended it).
TEST_F(SystemdUpdateInstallUnitTest, TheWaitEndsSoonOnceTheProgramIsEnding) {
  FakeSystemd systemd(bus.address());
  systemd.endJobsWith(std::nullopt);
  std::atomic<bool> ending = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    ending = true;
  });
  // The 10-minute limit cannot end this wait in time: the expected text is the one for the program
  // ending, not the timeout text.
  const auto told = install(10min, [&] { return ending.load(); });
  stopper.join();
  EXPECT_EQ(told, "系統安裝程式 orvessa-update-install.service 仍在執行；本程式即將結束，不再等待");
}

}  // namespace
}  // namespace orvessa::test
