/*
 * Builds the argument list a classroom context reads: the program name, then the PIN option and
 * its value when a PIN is set, then a TLS switch only when one was chosen.
 */
#include "teacher/TeacherOptions.h"

#include "control/ClassroomAuth.h"

namespace orvessa {

std::vector<std::string> TeacherOptions::classroomArguments() const {
  std::vector<std::string> arguments = {"orvessa-teacher"};
  if (classroomPIN) {
    arguments.emplace_back(ClassroomAuth::pinOption);
    arguments.push_back(*classroomPIN);
  }
  if (tls) {
    arguments.emplace_back(*tls ? ClassroomAuth::enableTLSOption : ClassroomAuth::disableTLSOption);
  }
  return arguments;
}

}  // namespace orvessa
