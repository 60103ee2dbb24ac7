#pragma once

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
// The one-process program on a computer without the service: anyone at it can end the program,
// and with it the lock. Said once, on screen and in the diagnostic log.
void tellIfUnguarded(CommandListener& listener, const std::vector<std::string>& arguments);

}  // namespace AgentSocket
}  // namespace orvessa
