// orvessa-studentd: the student node as a system service. It runs as its own system user, keeps
// the node, the lock and the settings in its state folder, and serves the session agents
// (orvessa-student in each graphical session) on a local socket.

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/DiagLog.h"
#include "inputguard/InputGuardClient.h"
#include "student/StudentServiceApp.h"

namespace {

constexpr const char* defaultAgentSocket = "/run/orvessa/agent.sock";
constexpr const char* defaultStateFolder = "/var/lib/orvessa";
constexpr const char* testSessionOption = "--test-session-uid";

constexpr const char* usage = R"(Usage: orvessa-studentd [OPTIONS]

The student side of an Orvessa classroom as a system service: it obeys the teacher's commands,
keeps the lock and the settings, and serves the session agents (orvessa-student in each
graphical session), which show the window, the lock screens, the broadcast and its sound.
Run by systemd as the orvessa user, never as root.

Options:
  --agent-socket PATH        where the session agents connect (default /run/orvessa/agent.sock)
  --state-dir DIR            preferences and the diagnostic log (default $STATE_DIRECTORY, else
                             /var/lib/orvessa); made with mode 0700 if missing
  --input-guard-socket PATH  the input guard's socket, which the lock blocks input through
                             (default /run/orvessa/input-guard.sock)
  --student-name NAME        display name; the device ID becomes sim-NAME
  --port N                   port to listen and advertise on (default 4477)
  --relay-port N             port of the relay listener; also the port when --port is absent
  --relay                    start as a relay node
  --relay-dual-display       a relay also shows the stream itself
  --relay-downstream LIST    fixed downstream students, host:port[,host:port...]
  --downstream LIST          the same, used when --relay-downstream is absent
  --upstream HOST:PORT       fixed upstream (teacher or relay) to connect to
  --classroom-pin PIN        classroom PIN for this run (authenticates commands); every user
                             sees a command line, so a classroom keeps its PIN in the service's
                             settings (set from the agent's window), never here
  --enable-tls               use TLS with the PIN-derived key (when a PIN is set)
  --disable-tls              never use TLS
  --version                  print the version and exit
  --help                     print this help and exit

Files: <state-dir>/preferences.json (mode 0600), <state-dir>/Orvessa-diag.log, and
<state-dir>/update/ while a package update waits for its installer, which takes it from
/var/lib/orvessa/update only.
)";

bool hasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == wanted) return true;
  }
  return false;
}

// The value after `name`; none when absent. `missing` is set when the option ends the line.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments,
                                       std::string_view name, bool& missing) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
      missing = true;
      return std::nullopt;
    }
    return arguments[i + 1];
  }
  return std::nullopt;
}

int refuse(const std::string& line) {
  std::fprintf(stderr, "orvessa-studentd: %s\n", line.c_str());
  return 2;
}

// The state folder, made if missing, and kept to its owner alone: it holds the classroom PIN and
// the administrator password's hash. An error text when it cannot be made so.
std::optional<std::string> prepareStateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return "cannot make the state folder " + folder.string() + ": " + error.message();
  struct stat facts {};
  if (::stat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
    return "the state folder " + folder.string() + " is not a folder";
  }
  if (facts.st_uid != ::geteuid()) {
    return "the state folder " + folder.string() + " belongs to another user";
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    return "cannot restrict the state folder " + folder.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Peers send messages of up to 16 MiB; see orvessa-student's main for why the threshold is fixed.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  const std::vector<std::string> arguments(argv, argv + argc);
  if (hasArgument(arguments, "--help") || hasArgument(arguments, "-h")) {
    std::cout << usage;
    return 0;
  }
  if (hasArgument(arguments, "--version")) {
    std::cout << "orvessa-studentd " << ORVESSA_VERSION << "\n";
    return 0;
  }
  if (::geteuid() == 0) {
    return refuse("refusing to run as root: run as the orvessa user (systemd's unit does)");
  }

  bool missing = false;
  const char* stateDirectory = std::getenv("STATE_DIRECTORY");
  std::filesystem::path stateFolder =
      optionValue(arguments, "--state-dir", missing)
          .value_or(stateDirectory && *stateDirectory ? stateDirectory : defaultStateFolder);
  // systemd may name several folders, separated by colons: the first is ours.
  if (const auto text = stateFolder.string(); text.find(':') != std::string::npos) {
    stateFolder = text.substr(0, text.find(':'));
  }
  const std::string agentSocket =
      optionValue(arguments, "--agent-socket", missing).value_or(defaultAgentSocket);
  const std::string guardSocket = optionValue(arguments, "--input-guard-socket", missing)
                                      .value_or(orvessa::InputGuardClient::defaultSocketPath);
  // For tests only, and only when the test's environment names the same uid: a stray option in
  // a unit file must not let a user's processes past the login manager's check.
  std::optional<std::uint32_t> testSessionUID;
  if (const auto uid = optionValue(arguments, testSessionOption, missing)) {
    const char* allowed = std::getenv("ORVESSA_TEST_ADMIT_UID");
    if (allowed == nullptr || *uid != allowed) {
      return refuse(std::string(testSessionOption) +
                    " is for tests only and needs ORVESSA_TEST_ADMIT_UID set to the same uid");
    }
    try {
      testSessionUID = static_cast<std::uint32_t>(std::stoul(*uid));
    } catch (const std::exception&) {
      return refuse(std::string(testSessionOption) + " takes a uid");
    }
  }
  if (missing) return refuse("an option is missing its value (see --help)");

  // Whatever the service writes is its own alone.
  ::umask(0077);
  if (auto error = prepareStateFolder(stateFolder)) return refuse(*error);
  // Every file the node keeps goes under the state folder, whatever the environment says.
  const auto under = [&stateFolder](const char* name) { return (stateFolder / name).string(); };
  ::setenv("XDG_CONFIG_HOME", under("config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", under("state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", under("data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", under("cache").c_str(), 1);
  if (const char* home = std::getenv("HOME"); home == nullptr || *home == '\0') {
    ::setenv("HOME", stateFolder.c_str(), 1);
  }
  orvessa::DiagLog::useFile(stateFolder / orvessa::StudentServiceApp::diagLogFileName);

  // Every line must reach the journal at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return orvessa::StudentServiceApp(arguments, {.stateFolder = stateFolder,
                                                .agentSocket = agentSocket,
                                                .inputGuardSocket = guardSocket,
                                                .testSessionUID = testSessionUID})
      .run();
}
