#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvessa::test {

// A helper program run in the background for the length of a test (a daemon, a publishing
// tool), ended with SIGTERM when the test is done with it. Its output goes to `outputFile`.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> arguments, std::string outputFile = "/dev/null");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends it and waits for it; nothing when it has ended already.
  void stop();
  bool isRunning();

 private:
  pid_t pid_ = -1;
};

struct ToolResult {
  int status = -1;  // the exit status, -1 when it did not exit normally
  std::string output;
};

// Runs a command-line tool to its end and returns what it wrote on standard output, and on
// standard error too (in the order written) when `withErrorOutput`.
ToolResult runTool(const std::vector<std::string>& arguments, bool withErrorOutput = false);

}  // namespace orvessa::test
