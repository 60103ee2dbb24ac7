#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

// Starts programs with an argument list, never through a shell, so no text we pass can change
// what runs. The first argument names the program; a name without "/" is looked up in PATH.
class ChildProcessRunner {
 public:
  virtual ~ChildProcessRunner() = default;

  // Runs the program and waits for it to end. None when it exited with status 0; otherwise why
  // it failed: it could not start, it ended with another status (with the last line it wrote to
  // standard error) or it was killed by a signal.
  virtual std::optional<std::string> runToEnd(const std::vector<std::string>& arguments) = 0;

  // Runs the program to its end as runToEnd does and hands back what it wrote to standard output
  // in `output`. More than `maxOutput` bytes is a failure: a tool asked for one field does not
  // get to fill memory. A runner that cannot capture output says so.
  virtual std::optional<std::string> runForOutput(const std::vector<std::string>& arguments,
                                                  std::string& output, std::size_t maxOutput) {
    (void)arguments;
    output.clear();
    (void)maxOutput;
    return "this runner does not capture a program's output";
  }

  // Starts the program on its own, in `workingDirectory` when one is given, and does not wait.
  // None when it started; otherwise why it could not.
  virtual std::optional<std::string> startDetached(
      const std::vector<std::string>& arguments,
      const std::filesystem::path& workingDirectory = {}) = 0;
};

}  // namespace orvessa
