#include "platform/linux/SystemdUpdateInstallUnit.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "system/UpdateInstallRefusal.h"

namespace orvessa {
namespace {

constexpr const char* systemdName = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* serviceInterface = "org.freedesktop.systemd1.Service";
// CLD_EXITED: the main process exited by itself, with an exit status.
constexpr std::int32_t exitedCode = 1;

// The results of the jobs that ended, by job: a job may end before its StartUnit's reply is read.
struct EndedJobs {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::string> results;
};

}  // namespace

std::optional<std::string> SystemdUpdateInstallUnit::install(
    const std::function<bool()>& stopping) {
  const std::string installer = "系統安裝程式 " + unit_;
  std::string job;
  auto ended = std::make_shared<EndedJobs>();
  std::unique_ptr<sdbus::IProxy> manager;
  try {
    // A proxy that owns its connection receives the signals on a thread of its own.
    manager = sdbus::createProxy(bus_.connect(), systemdName, managerPath);
    manager->uponSignal("JobRemoved")
        .onInterface(managerInterface)
        .call([ended](std::uint32_t, const sdbus::ObjectPath& path, const std::string&,
                      const std::string& result) {
          {
            std::lock_guard guard(ended->lock);
            ended->results[path] = result;
          }
          ended->changed.notify_all();
        });
    manager->finishRegistration();
    try {
      manager->callMethod("Subscribe").onInterface(managerInterface);
    } catch (const sdbus::Error&) {
      // The job's own caller hears of its end without subscribing; this only makes sure.
    }
    sdbus::ObjectPath started;
    manager->callMethod("StartUnit")
        .onInterface(managerInterface)
        .withArguments(unit_, std::string("replace"))
        .storeResultsTo(started);
    job = started;
  } catch (const sdbus::Error& error) {
    return "無法啟動" + installer + "：" + DBusBus::describe(error);
  }

  std::string result;
  {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::unique_lock guard(ended->lock);
    while (!ended->results.contains(job)) {
      if (stopping && stopping()) return installer + " 仍在執行；本程式即將結束，不再等待";
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return installer + " 逾時未結束";
      ended->changed.wait_for(guard, std::min<std::chrono::steady_clock::duration>(
                                         stopCheckInterval, deadline - now));
    }
    result = ended->results[job];
  }
  manager.reset();
  if (result == "done") return std::nullopt;
  if (result != "failed") return installer + " 未完成（" + result + "）";

  // It ran and refused, or failed: its exit status says why.
  try {
    auto connection = bus_.connect();
    auto managerProxy = sdbus::createProxy(*connection, systemdName, managerPath);
    sdbus::ObjectPath unitPath;
    managerProxy->callMethod("GetUnit")
        .onInterface(managerInterface)
        .withArguments(unit_)
        .storeResultsTo(unitPath);
    auto unit = sdbus::createProxy(*connection, systemdName, unitPath);
    // How it ended (as waitid's si_code) decides what the status is: an exit status, or the
    // number of the signal that killed it, which must not be read as a refusal.
    const std::int32_t code = unit->getProperty("ExecMainCode").onInterface(serviceInterface);
    const std::int32_t status = unit->getProperty("ExecMainStatus").onInterface(serviceInterface);
    if (code != exitedCode) {
      return installer + " 異常結束（訊號 " + std::to_string(status) + "）";
    }
    if (const auto why = UpdateInstallRefusal::ofExitStatus(status)) {
      return UpdateInstallRefusal::description(*why);
    }
    return installer + " 失敗（結束狀態 " + std::to_string(status) + "）";
  } catch (const sdbus::Error& error) {
    return installer + " 失敗（" + DBusBus::describe(error) + "）";
  }
}

}  // namespace orvessa
