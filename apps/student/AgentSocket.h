#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvessa {

class CommandListener;

// Where the student service (orvessa-studentd) waits for its session agents, and what the
// one-process program says where there is none.
namespace AgentSocket {

// "--agent-socket PATH", or the service's own place.
std::string path(const std::vector<std::string>& arguments);
// A socket file is there: the service is installed on this computer (running or about to be
// restarted), so a windowed program runs as its agent.
bool isPresent(const std::string& path);
// The student service's unit is installed in the system manager's folders under `root` and not
// masked: the package is installed, and the service runs the node (or soon will: at boot a
// session may start before the service has opened its socket).
bool serviceIsInstalled(const std::filesystem::path& root = "/");
// Whether a start with `arguments` belongs to the service as its session agent: its socket is
// there, or, at the service's own place, its unit is installed (the agent then waits for the
// socket). Elsewhere the program is the whole node.
bool servesAgents(const std::vector<std::string>& arguments,
                  const std::filesystem::path& root = "/");
// The one-process program on a computer without the service: anyone at it can end the program,
// and with it the lock. Said once, on screen and in the diagnostic log.
void tellIfUnguarded(CommandListener& listener, const std::vector<std::string>& arguments);

}  // namespace AgentSocket
}  // namespace orvessa
