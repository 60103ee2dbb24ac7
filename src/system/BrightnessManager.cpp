#include "system/BrightnessManager.h"

#include <cmath>
#include <mutex>
#include <string>

#include "control/DiagLog.h"

namespace orvessa {
namespace {

std::mutex factoryLock;
std::function<std::unique_ptr<BrightnessBackend>()>& sharedFactory() {
  static std::function<std::unique_ptr<BrightnessBackend>()> factory;
  return factory;
}

}  // namespace

void BrightnessManager::setSharedBackendFactory(
    std::function<std::unique_ptr<BrightnessBackend>()> factory) {
  std::lock_guard guard(factoryLock);
  sharedFactory() = std::move(factory);
}

BrightnessManager& BrightnessManager::shared() {
  static BrightnessManager* instance = [] {
    std::function<std::unique_ptr<BrightnessBackend>()> factory;
    {
      std::lock_guard guard(factoryLock);
      factory = sharedFactory();
    }
    return new BrightnessManager(factory ? factory() : nullptr);
  }();
  return *instance;
}

BrightnessManager::BrightnessManager(std::unique_ptr<BrightnessBackend> backend)
    : backend_(std::move(backend)) {
  if (backend_) {
    DiagLog::log("亮度控制已就緒（" + backend_->name() + "）");
  } else {
    DiagLog::log("亮度控制不可用（backlight 裝置載入失敗）");
  }
}

void BrightnessManager::set(float level) {
  if (!backend_ || !std::isfinite(level)) return;
  if (level <= minimumLevel) level = minimumLevel;
  if (level > maximumLevel) level = maximumLevel;
  const int status = backend_->setLevel(level);
  const int percent = static_cast<int>(level * 100);
  DiagLog::log("亮度調整為 " + std::to_string(percent) + "%（result=" + std::to_string(status) +
               "）");
}

float BrightnessManager::current() {
  if (!backend_) return 1.0f;
  return backend_->currentLevel().value_or(1.0f);
}

}  // namespace orvessa
