#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvessa {

// The student program with a window: Qt's event loop is the main queue of the student node
// (StudentComposition); the main window, the tray menu and the quit guard's dialogs are Qt's.
// Returns from `run` when the program ends (a granted quit, the system's power-off or log-out,
// SIGINT or SIGTERM, or a teacher's shutdown or restart).
class SingleInstance;

class GuiStudentApp {
 public:
  // `argc` and `argv` as main received them; Qt keeps referring to them. A later copy's request
  // through `instance` (when given) brings the window forward.
  GuiStudentApp(int& argc, char** argv, SingleInstance* instance = nullptr);
  ~GuiStudentApp();

  int run();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  SingleInstance* instance_;
};

}  // namespace orvessa
