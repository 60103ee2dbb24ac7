#pragma once

#include <memory>
#include <string>
#include <vector>

#include "system/ChildProcessRunner.h"
#include "system/PowerVariant.h"

namespace orvessa {

// A power variant that runs a command-line tool ("systemctl poweroff", "pkexec shutdown -h now")
// and counts a non-zero exit as failure.
class CommandPowerVariant final : public PowerVariant {
 public:
  CommandPowerVariant(std::string source, std::vector<std::string> shutdownArguments,
                      std::vector<std::string> restartArguments,
                      std::shared_ptr<ChildProcessRunner> runner);

  std::string source() const override { return source_; }
  std::optional<std::string> run(PowerAction action) override;

 private:
  std::string source_;
  std::vector<std::string> shutdownArguments_;
  std::vector<std::string> restartArguments_;
  std::shared_ptr<ChildProcessRunner> runner_;
};

}  // namespace orvessa
