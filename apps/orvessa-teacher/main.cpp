// orvessa-teacher: a command-line teacher that speaks every wire format of an Orvessa classroom,
// for trying a student without the real teacher application and for end-to-end tests.

#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "control/DiagLog.h"
#include "runtime/WorkerPool.h"
#include "teacher/InterruptFlag.h"
#include "teacher/TeacherTool.h"

int main(int argc, char** argv) {
  // The links, the multicast sender and the DNS-SD browser log here as they do in the student;
  // their lines go to the tool's own file, so the student's log on the same account shows only
  // the student.
  orvessa::DiagLog::useFile(orvessa::TeacherTool::diagnosticLogFile());
  // A closed pipe on standard output or a dropped link must end in an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  orvessa::InterruptFlag::installSignalHandlers();
  const std::vector<std::string> arguments(argv, argv + argc);
  const int status = orvessa::TeacherTool::main(arguments, std::cout, std::cerr, std::cin,
                                                ORVESSA_VERSION);
  orvessa::DiagLog::flush();
  // No worker may still be tearing down a link (and its TLS context) while the process's exit
  // handlers clean up OpenSSL.
  orvessa::WorkerPool::shared().shutdown();
  return status;
}
