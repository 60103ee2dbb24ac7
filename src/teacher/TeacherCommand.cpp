/*
 * Maps each subcommand to its command-line name and back through a single table, so both
 * directions always agree. An unknown name gives none, and a value missing from the table gives an
 * empty name.
 */
#include "teacher/TeacherCommand.h"

#include <array>
#include <utility>

namespace orvessa {

namespace {

// Eight entries, one for each enumerator.
constexpr std::array<std::pair<TeacherCommand, std::string_view>, 8> commandNames{{
    {TeacherCommand::discover, "discover"},
    {TeacherCommand::send, "send"},
    {TeacherCommand::stream, "stream"},
    {TeacherCommand::audio, "audio"},
    {TeacherCommand::probe, "probe"},
    {TeacherCommand::relayAssign, "relay-assign"},
    {TeacherCommand::relayDegrade, "relay-degrade"},
    {TeacherCommand::share, "share"},
}};

}  // namespace

std::string_view teacherCommandName(TeacherCommand command) {
  for (const auto& [value, name] : commandNames) {
    if (value == command) return name;
  }
  return {};
}

std::optional<TeacherCommand> teacherCommandFromName(std::string_view name) {
  for (const auto& [value, text] : commandNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

}  // namespace orvessa
