#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/PowerAction.h"
#include "system/PowerVariant.h"

namespace orvessa {

// Shuts the computer down or restarts it by trying each variant in turn (on Linux: logind over
// the system bus, then systemctl, then pkexec shutdown) and logging every failure. Main queue;
// it blocks while a variant works, an authentication prompt included.
class SystemPowerChain {
 public:
  // Receives the on-screen log lines; the listener connects it.
  using LogSink = std::function<void(std::string)>;

  explicit SystemPowerChain(std::vector<std::unique_ptr<PowerVariant>> variants,
                            LogSink log = nullptr);

  // Stops at the first variant that succeeds; after the last failure nothing more happens.
  void runSystemEventScript(PowerAction action);

  void setLogSink(LogSink log) { log_ = std::move(log); }

  static std::string failureLine(const std::string& source, const std::string& error);

 private:
  std::vector<std::unique_ptr<PowerVariant>> variants_;
  LogSink log_;
};

}  // namespace orvessa
