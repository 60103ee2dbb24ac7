#pragma once

#include <string>
#include <vector>

#include "teacher/TeacherCommand.h"
#include "teacher/TeacherOptions.h"

namespace orvessa {

// Reads orvessa-teacher's command line: `orvessa-teacher [OPTIONS] COMMAND ARGS [OPTIONS]`.
// Options may come before or after the command, as "--name VALUE" or "--name=VALUE"; "--" ends
// them. Every malformed or misplaced argument is a usage error with a message that names it.
struct TeacherCommandLine {
  enum class Outcome { run, help, version, usageError };

  Outcome outcome = Outcome::usageError;
  TeacherOptions options;
  // The help text (help), or what is wrong (usage error).
  std::string text;
  // The subcommand named, when there was one: its help is the one to point at.
  std::optional<TeacherCommand> command;

  // `arguments` is the whole process argument list, program path first.
  static TeacherCommandLine parse(const std::vector<std::string>& arguments);

  static std::string generalHelp();
  static std::string help(TeacherCommand command);
};

}  // namespace orvessa
