/*
 * Holds a source label, a shutdown argument list, a restart argument list and a shared runner.
 * `run` runs the list that matches the action and waits for the command to end.
 */
#include "system/CommandPowerVariant.h"

namespace orvessa {

CommandPowerVariant::CommandPowerVariant(std::string source,
                                         std::vector<std::string> shutdownArguments,
                                         std::vector<std::string> restartArguments,
                                         std::shared_ptr<ChildProcessRunner> runner)
    : source_(std::move(source)),
      shutdownArguments_(std::move(shutdownArguments)),
      restartArguments_(std::move(restartArguments)),
      runner_(std::move(runner)) {}

std::optional<std::string> CommandPowerVariant::run(PowerAction action) {
  // Any action other than shutdown runs the restart list. The result is the runner's failure text,
  // or none when the command exited with status 0.
  return runner_->runToEnd(action == PowerAction::shutdown ? shutdownArguments_
                                                           : restartArguments_);
}

}  // namespace orvessa
