#pragma once

#include <optional>
#include <string_view>

namespace orvessa {

// The subcommands of orvessa-teacher.
enum class TeacherCommand { discover, send, stream, audio, probe, relayAssign, relayDegrade, share };

// "discover", "send", "stream", "audio", "probe", "relay-assign", "relay-degrade", "share".
std::string_view teacherCommandName(TeacherCommand command);
std::optional<TeacherCommand> teacherCommandFromName(std::string_view name);

}  // namespace orvessa
