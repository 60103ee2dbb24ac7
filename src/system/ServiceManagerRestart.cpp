/*
 * Tells from systemd's environment whether this process is its unit's own main program, which the
 * service manager restarts.
 */
#include "system/ServiceManagerRestart.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvessa {

bool ServiceManagerRestart::restartsThisProcess() {
  const char* invocation = std::getenv("INVOCATION_ID");
  const char* execPID = std::getenv("SYSTEMD_EXEC_PID");
  if (invocation == nullptr || invocation[0] == '\0' || execPID == nullptr) return false;
  // Compared as decimal text.
  return std::string(execPID) == std::to_string(::getpid());
}

}  // namespace orvessa
