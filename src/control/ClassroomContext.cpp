/*
 * Keeps the process-wide ClassroomContext behind a mutex. current() hands out a shared_ptr copy,
 * so a caller keeps the context it fetched alive across a concurrent install(). Until install()
 * runs, the context has no arguments, no store and the system clock.
 */
#include "control/ClassroomContext.h"

#include <mutex>

#include "runtime/SystemClock.h"

namespace orvessa {
namespace {

struct InstalledContext {
  std::mutex lock;
  std::shared_ptr<const ClassroomContext> context =
      std::make_shared<ClassroomContext>(std::vector<std::string>{}, nullptr, SystemClock::shared());
};

// Never destroyed, so that links still decoding during exit find a context.
InstalledContext& installed() {
  static auto* shared = new InstalledContext();
  return *shared;
}

}  // namespace

ClassroomContext::ClassroomContext(std::vector<std::string> arguments,
                                   std::shared_ptr<PreferenceStore> preferences,
                                   const Clock& clock)
    : arguments_(std::move(arguments)), preferences_(std::move(preferences)), clock_(&clock) {}

std::shared_ptr<const ClassroomContext> ClassroomContext::current() {
  auto& shared = installed();
  std::lock_guard guard(shared.lock);
  return shared.context;
}

void ClassroomContext::install(std::shared_ptr<const ClassroomContext> context) {
  // A null context is ignored, so current() never returns null.
  if (!context) return;
  auto& shared = installed();
  std::lock_guard guard(shared.lock);
  shared.context = std::move(context);
}

}  // namespace orvessa
