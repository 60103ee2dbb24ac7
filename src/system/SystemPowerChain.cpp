/*
 * Runs a power action through the variants in their given order, stopping at the first that
 * reports no error and logging one line for each that fails.
 */
#include "system/SystemPowerChain.h"

namespace orvessa {

SystemPowerChain::SystemPowerChain(std::vector<std::unique_ptr<PowerVariant>> variants,
                                   LogSink log)
    : variants_(std::move(variants)), log_(std::move(log)) {}

void SystemPowerChain::runSystemEventScript(PowerAction action) {
  for (const auto& variant : variants_) {
    const auto error = variant->run(action);
    if (!error) return;
    if (log_) log_(failureLine(variant->source(), *error));
  }
}

// The line names the failed variant's source and its error.
std::string SystemPowerChain::failureLine(const std::string& source, const std::string& error) {
  return "系統命令執行失敗 (" + source + "): " + error;
}

}  // namespace orvessa
