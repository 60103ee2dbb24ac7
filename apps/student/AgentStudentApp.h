#pragma once

#include <memory>
#include <string>

namespace orvessa {

class SingleInstance;

// The student program as the session agent of an installed computer: the service
// (orvessa-studentd) holds the node, its settings and the lock; this program, one per graphical
// session, shows what the service tells it through the local socket at `socketPath`: the lock
// windows on every screen while the service's lock is in force, and the on-screen log. It has no
// listener, no node preferences and no classroom PIN. Returns from `run` on SIGINT or SIGTERM
// (the session ending).
class AgentStudentApp {
 public:
  // `argc` and `argv` as main received them; Qt keeps referring to them.
  AgentStudentApp(int& argc, char** argv, std::string socketPath,
                  SingleInstance* instance = nullptr);
  ~AgentStudentApp();

  int run();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  SingleInstance* instance_;
};

}  // namespace orvessa
