#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvessa {

// The student program without a window: the student node (StudentComposition) over the headless
// window system, on a main loop run by the calling thread; prints the on-screen log to standard
// output and returns when the program ends (SIGINT, SIGTERM, or a teacher's shutdown or restart).
class HeadlessStudentApp {
 public:
  explicit HeadlessStudentApp(std::vector<std::string> arguments);
  ~HeadlessStudentApp();

  // Runs until the program ends; the process's exit status.
  int run();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvessa
