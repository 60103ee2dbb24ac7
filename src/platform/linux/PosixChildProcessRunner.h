#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>

#include "runtime/MainLoop.h"
#include "system/ChildProcessRunner.h"

namespace orvessa {

// Child processes through posix_spawnp: standard input from /dev/null, every inherited signal
// disposition reset, no descriptor of ours leaked into the child.
//
// A program started on its own is collected (its exit status read, so it never lingers as a
// zombie) on the main loop that the owner gives: a pidfd watched there, no thread per program.
// When no pidfd can be had or watched (descriptors or the kernel's watch limit run out), one
// diagnostic line says so and the main loop checks on that program every `pollInterval`.
//
// runToEnd blocks its caller's thread until the program ends; startDetached runs on the main
// loop's thread (or while that loop is not running), and so does all collecting.
class PosixChildProcessRunner final : public ChildProcessRunner {
 public:
  static constexpr std::chrono::milliseconds pollInterval{500};

  explicit PosixChildProcessRunner(std::shared_ptr<MainLoop> mainLoop);

  std::optional<std::string> runToEnd(const std::vector<std::string>& arguments) override;
  std::optional<std::string> runForOutput(const std::vector<std::string>& arguments,
                                          std::string& output, std::size_t maxOutput) override;
  std::optional<std::string> startDetached(
      const std::vector<std::string>& arguments,
      const std::filesystem::path& workingDirectory = {}) override;

 private:
  void collectWhenEnded(pid_t child);
  // Both runs to the end; standard output goes to `output` when given, else to /dev/null.
  std::optional<std::string> run(const std::vector<std::string>& arguments, std::string* output,
                                 std::size_t maxOutput);

  std::shared_ptr<MainLoop> mainLoop_;
};

}  // namespace orvessa
