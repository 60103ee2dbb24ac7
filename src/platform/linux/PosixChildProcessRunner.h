#pragma once

#include "system/ChildProcessRunner.h"

namespace orvessa {

// Child processes through posix_spawnp: standard input from /dev/null, every inherited signal
// disposition reset, no descriptor of ours leaked into the child.
class PosixChildProcessRunner final : public ChildProcessRunner {
 public:
  std::optional<std::string> runToEnd(const std::vector<std::string>& arguments) override;
  std::optional<std::string> startDetached(
      const std::vector<std::string>& arguments,
      const std::filesystem::path& workingDirectory = {}) override;
};

}  // namespace orvessa
