#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

// The student node as a system service (orvessa-studentd): the node headless, as the one-process
// program runs it, with its preferences and diagnostic log in the service's state folder, the
// lock's input blocking through the input guard, and the session agents served on the local
// socket. The service keeps the lock; the agents show it. Runs on a main loop run by the calling
// thread and returns when the service is stopped (SIGINT, SIGTERM, a teacher's shutdown).
class StudentServiceApp {
 public:
  struct Options {
    std::filesystem::path stateFolder;  // made 0700 if missing
    std::string agentSocket;
    std::string inputGuardSocket;
    // Tests only: processes of this uid count as one active graphical session on the served
    // seat, in place of the login manager's word (the program accepts it only from a test).
    std::optional<std::uint32_t> testSessionUID;
  };

  static constexpr const char* programName = "orvessa-studentd";
  static constexpr const char* preferencesFileName = "preferences.json";
  static constexpr const char* diagLogFileName = "Orvessa-diag.log";

  StudentServiceApp(std::vector<std::string> arguments, Options options);
  ~StudentServiceApp();

  // Runs until the service ends; the process's exit status.
  int run();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvessa
