#pragma once

namespace orvessa {

// Whether the service manager restarts this process when it ends.
//
// Both units that start the student (the packaged one and the one "start at login" writes) run
// it with Restart=always. Such a process must not start a second copy of itself after an update:
// the service manager starts the next one. systemd gives every process it starts INVOCATION_ID
// and SYSTEMD_EXEC_PID; only the PID tells the unit's own program from one that merely inherited
// the variables (a program launched from a terminal that itself runs as a unit).
struct ServiceManagerRestart {
  static bool restartsThisProcess();
};

}  // namespace orvessa
