// Runs inside the virtual machine of scripts/vm-guard-test.sh, as root beside a running
// orvessa-input-guard: makes real input devices with uinput and proves, with a reader of each,
// what the guard promises (a keyboard it records as another seat's, as udev would, among them).
// Clients of the guard are children of this program under the uids it is given. Prints one PASS
// or FAIL line per claim and exits 0 when every claim holds.
//
// Given the student service and the command-line teacher, it then proves the same devices held
// by the real service as the guard's client: a signed lock from the teacher over loopback holds
// them; the hotkey typed on a held keyboard reaches the service's lock; a session agent killed
// with kill -9 leaves them held and the next agent is told the lock at once; unlock frees them;
// kill -9 of the service while locked frees them within 1 s. The service runs as the served
// uid, its session agent (a stand-in of this program's, which reads the lock's state off the
// agent socket) as the other uid.
//
//   tool_input_guard_vm_probe SOCKET SERVED_UID OTHER_UID [STUDENTD TEACHER]

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "inputguard/InputGuardClient.h"
#include "packets/AgentChannelFrame.h"
#include "packets/AgentControlMessage.h"
#include "packets/PacketMagic.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int failures = 0;

void claim(bool holds, const std::string& what) {
  std::printf("%s: %s\n", holds ? "PASS" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!holds) ++failures;
}

long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Device {
  std::string kind;
  std::string seat;  // as udev would record it; the guard holds seat0's alone
  bool grabbedWhileLocked = false;
  int uinput = -1;
  int reader = -1;
  std::string node;
  int counter = 0;
};

void set(int fd, unsigned long request, int value) {
  if (::ioctl(fd, request, value) != 0) std::printf("ioctl %lx %d: %s\n", request, value, std::strerror(errno));
}

void absolute(int fd, int code) {
  set(fd, UI_SET_ABSBIT, code);
  uinput_abs_setup setup{};
  setup.code = static_cast<__u16>(code);
  setup.absinfo.maximum = 4000;
  ::ioctl(fd, UI_ABS_SETUP, &setup);
}

std::string label(const Device& device) {
  return device.seat == "seat0" ? device.kind : device.kind + " of " + device.seat;
}

// Records `seat` for the device node as udev would (the machine has no udev daemon).
void recordSeat(const std::string& node, const std::string& seat) {
  struct stat facts {};
  if (::stat(node.c_str(), &facts) != 0) return;
  ::mkdir("/run/udev", 0755);
  ::mkdir("/run/udev/data", 0755);
  std::ofstream("/run/udev/data/c" + std::to_string(major(facts.st_rdev)) + ":" +
                std::to_string(minor(facts.st_rdev)))
      << "E:ID_INPUT=1\nE:ID_SEAT=" << seat << "\nG:seat\n";
}

// A uinput device of `kind` on `seat`, its event node and a reader of it.
Device make(const std::string& kind, bool grabbedWhileLocked, const std::string& seat = "seat0") {
  Device device;
  device.kind = kind;
  device.seat = seat;
  device.grabbedWhileLocked = grabbedWhileLocked;
  const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK);
  if (fd < 0) {
    std::printf("cannot open /dev/uinput: %s\n", std::strerror(errno));
    return device;
  }
  if (kind == "keyboard") {
    set(fd, UI_SET_EVBIT, EV_KEY);
    for (int key = KEY_ESC; key <= KEY_MICMUTE; ++key) set(fd, UI_SET_KEYBIT, key);
  } else if (kind == "mouse") {
    set(fd, UI_SET_EVBIT, EV_KEY);
    set(fd, UI_SET_KEYBIT, BTN_LEFT);
    set(fd, UI_SET_KEYBIT, BTN_RIGHT);
    set(fd, UI_SET_EVBIT, EV_REL);
    set(fd, UI_SET_RELBIT, REL_X);
    set(fd, UI_SET_RELBIT, REL_Y);
  } else if (kind == "touchpad" || kind == "touchscreen") {
    set(fd, UI_SET_EVBIT, EV_KEY);
    set(fd, UI_SET_KEYBIT, BTN_TOUCH);
    if (kind == "touchpad") {
      set(fd, UI_SET_KEYBIT, BTN_TOOL_FINGER);
      set(fd, UI_SET_KEYBIT, BTN_LEFT);
      set(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER);
    } else {
      set(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
    }
    set(fd, UI_SET_EVBIT, EV_ABS);
    absolute(fd, ABS_X);
    absolute(fd, ABS_Y);
  } else if (kind == "power button") {
    set(fd, UI_SET_EVBIT, EV_KEY);
    set(fd, UI_SET_KEYBIT, KEY_POWER);
  } else if (kind == "lid switch") {
    set(fd, UI_SET_EVBIT, EV_SW);
    set(fd, UI_SET_SWBIT, SW_LID);
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  std::snprintf(setup.name, sizeof setup.name, "probe %s", label(device).c_str());
  ::ioctl(fd, UI_DEV_SETUP, &setup);
  if (::ioctl(fd, UI_DEV_CREATE) != 0) {
    std::printf("cannot create the %s: %s\n", kind.c_str(), std::strerror(errno));
    ::close(fd);
    return device;
  }
  device.uinput = fd;
  char sysname[64] = {};
  ::ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname);
  const std::string folder = std::string("/sys/devices/virtual/input/") + sysname;
  for (int attempt = 0; attempt < 200 && device.reader < 0; ++attempt) {
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) == 0) device.node = std::string("/dev/input/") + entry->d_name;
      }
      ::closedir(dir);
    }
    if (!device.node.empty()) device.reader = ::open(device.node.c_str(), O_RDONLY | O_NONBLOCK);
    if (device.reader < 0) std::this_thread::sleep_for(10ms);
  }
  if (seat != "seat0") recordSeat(device.node, seat);
  std::printf("made the %s: %s\n", label(device).c_str(), device.node.c_str());
  return device;
}

void write(int fd, int type, int code, int value) {
  input_event event{};
  event.type = static_cast<__u16>(type);
  event.code = static_cast<__u16>(code);
  event.value = value;
  (void)!::write(fd, &event, sizeof event);
}

// One event of the device's own kind, then the report's end. uinput hands it to every reader
// before the write returns, so a reader can be asked at once whether it got it.
void emit(Device& device) {
  const int fd = device.uinput;
  ++device.counter;
  if (device.kind == "keyboard") {
    write(fd, EV_KEY, KEY_A, device.counter % 2);
  } else if (device.kind == "mouse") {
    write(fd, EV_REL, REL_X, 5);
  } else if (device.kind == "touchpad" || device.kind == "touchscreen") {
    write(fd, EV_ABS, ABS_X, device.counter % 4000);  // a value unchanged would not be sent on
  } else if (device.kind == "power button") {
    write(fd, EV_KEY, KEY_POWER, device.counter % 2);
  } else if (device.kind == "lid switch") {
    write(fd, EV_SW, SW_LID, device.counter % 2);
  }
  write(fd, EV_SYN, SYN_REPORT, 0);
}

// Whether the reader has events waiting (they are read and dropped).
bool readerGets(Device& device) {
  input_event events[64];
  bool got = false;
  while (::read(device.reader, events, sizeof events) > 0) got = true;
  return got;
}

bool readerGetsNew(Device& device) {
  readerGets(device);
  emit(device);
  return readerGets(device);
}

// A client of the guard in a child process under `uid`. It grabs, says how that went on its
// output ("grab <text> <held>"), then passes on key events ("key <code> <value>") and, when told
// "r" on its input, releases ("release <text>").
struct Client {
  pid_t pid = -1;
  int commands = -1;
  int lines = -1;
  std::string pending;
};

Client startClient(const std::string& socket, uid_t uid) {
  int toChild[2], fromChild[2];
  (void)!::pipe(toChild);
  (void)!::pipe(fromChild);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    FILE* out = ::fdopen(fromChild[1], "w");
    orvessa::InputGuardClient client(socket);
    auto error = client.connect();
    int held = 0;
    if (error == orvessa::InputGuardClient::Error::none) error = client.grab(5s, &held);
    std::fprintf(out, "grab %s %d\n", std::string(orvessa::InputGuardClient::describe(error)).c_str(), held);
    std::fflush(out);
    for (;;) {
      pollfd fds[2] = {{client.fd(), POLLIN, 0}, {toChild[0], POLLIN, 0}};
      ::poll(fds, client.isConnected() ? 2 : 1, -1);
      if (!client.isConnected()) fds[1] = fds[0];
      std::vector<orvessa::InputGuardClient::KeyEvent> keys;
      if (client.isConnected() && client.receive(keys) == orvessa::InputGuardClient::Error::disconnected) {
        client.disconnect();
      }
      for (const auto& key : keys) std::fprintf(out, "key %u %d\n", key.code, key.value);
      char command = 0;
      if ((fds[1].revents & POLLIN) && ::read(toChild[0], &command, 1) == 1 && command == 'r') {
        std::fprintf(out, "release %s\n",
                     std::string(orvessa::InputGuardClient::describe(client.release(5s))).c_str());
      }
      std::fflush(out);
      if ((fds[1].revents & POLLHUP) != 0) ::_exit(0);
    }
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  return {pid, toChild[1], fromChild[0], {}};
}

// The client's next line that begins with `prefix`, waiting `timeout` at most.
std::string nextLine(Client& client, const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (std::size_t end; (end = client.pending.find('\n')) != std::string::npos;) {
      std::string line = client.pending.substr(0, end);
      client.pending.erase(0, end + 1);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "(nothing)";
    pollfd entry{client.lines, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(client.lines, buffer, sizeof buffer);
    if (got <= 0) return "(client ended)";
    client.pending.append(buffer, static_cast<std::size_t>(got));
  }
}

void end(Client& client) {
  ::kill(client.pid, SIGKILL);
  ::waitpid(client.pid, nullptr, 0);
  ::close(client.commands);
  ::close(client.lines);
}

// Alt+SysRq+H typed on the keyboard: whether the kernel's own SysRq handler saw it (it writes
// its help to the kernel log). A grab keeps it from the kernel's handlers too.
bool sysrqAnswers(Device& keyboard) {
  const int log = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  ::lseek(log, 0, SEEK_END);
  for (const auto& [key, value] : std::vector<std::pair<int, int>>{
           {KEY_LEFTALT, 1}, {KEY_SYSRQ, 1}, {KEY_H, 1}, {KEY_H, 0}, {KEY_SYSRQ, 0}, {KEY_LEFTALT, 0}}) {
    write(keyboard.uinput, EV_KEY, key, value);
    write(keyboard.uinput, EV_SYN, SYN_REPORT, 0);
  }
  std::this_thread::sleep_for(100ms);
  bool answered = false;
  char record[2048];
  for (ssize_t got; (got = ::read(log, record, sizeof record - 1)) > 0 || (got < 0 && errno == EPIPE);) {
    if (got > 0) {
      record[got] = 0;
      answered |= std::strstr(record, "sysrq") != nullptr && std::strstr(record, "HELP") != nullptr;
    }
  }
  ::close(log);
  readerGets(keyboard);
  return answered;
}

bool everyReaderGets(std::vector<Device>& devices, bool (*which)(const Device&)) {
  bool all = true;
  for (auto& device : devices) {
    if (which(device)) all &= readerGetsNew(device);
  }
  return all;
}

// Waits up to `timeout` for every device the lock holds to reach its reader again; how long
// that took, or -1.
long millisecondsUntilFree(std::vector<Device>& devices, Clock::time_point since,
                           std::chrono::milliseconds timeout) {
  while (Clock::now() - since < timeout) {
    if (everyReaderGets(devices, [](const Device& d) { return d.grabbedWhileLocked; })) {
      return millisecondsSince(since);
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void checkEachReader(std::vector<Device>& devices, bool grabbed, const std::string& when) {
  for (auto& device : devices) {
    const bool expectEvents = !(grabbed && device.grabbedWhileLocked);
    claim(readerGetsNew(device) == expectEvents,
          when + ": a reader of the " + label(device) + (expectEvents ? " gets its events" : " gets nothing"));
  }
}

// ---- The student service as the guard's client ----

constexpr const char* servicePin = "virtual machine classroom";
constexpr const char* servicePort = "4477";
const std::string serviceFolder = "/tmp/service";

// Runs `arguments` in a child under `uid`, with `environment` alone, its output and errors
// into `output` (appended). The child's pid.
pid_t spawn(const std::vector<std::string>& arguments, uid_t uid,
            const std::vector<std::string>& environment, const std::string& output) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(out, 1);
  ::dup2(out, 2);
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
  std::vector<char*> argv, envp;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  std::printf("cannot run %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

std::string contentsOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether `path` comes to hold `text` within `timeout`.
bool waitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (contentsOf(path).find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One command of the command-line teacher to the service over loopback, signed with the
// classroom PIN: what it printed, on one line.
std::string teacherSends(const std::string& teacher, const std::string& command) {
  const std::string output = serviceFolder + "/teacher.out";
  ::unlink(output.c_str());
  const pid_t pid = spawn({teacher, "--classroom-pin", servicePin, "--timeout", "30", "send",
                           std::string("127.0.0.1:") + servicePort, command},
                          0, {"PATH=/bin", "HOME=/tmp/teacher"}, output);
  int status = 0;
  const auto started = Clock::now();
  const auto deadline = started + 60s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "(the teacher did not finish in 60 s)";
    }
    std::this_thread::sleep_for(20ms);
  }
  std::string said = contentsOf(output);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  std::replace(said.begin(), said.end(), '\n', ' ');
  return said + "; in " + std::to_string(millisecondsSince(started)) + " ms";
}

bool readFully(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A stand-in for the session agent in a child under `uid`: connects to the service's agent
// socket, greets, and says on its output what the service sends: "message KIND locked=FLAG"
// for each control message, "hint TEXT" for each state with a hint for the person at the
// lock screen, "refused REASON", "closed" at the end.
Client startAgent(const std::string& socket, uid_t uid) {
  int fromChild[2];
  (void)!::pipe(fromChild);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fromChild[0]);
    FILE* out = ::fdopen(fromChild[1], "w");
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    const int link = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    if (::connect(link, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(out, "closed (cannot connect: %s)\n", std::strerror(errno));
      ::_exit(0);
    }
    const auto greeting = orvessa::AgentChannelFrame::greeting();
    (void)!::write(link, greeting.data(), greeting.size());
    for (;;) {
      std::uint8_t header[orvessa::AgentChannelFrame::headerSize];
      if (!readFully(link, header, sizeof header)) break;
      const auto parsed = orvessa::AgentChannelFrame::parseHeader(header);
      if (!parsed) break;
      orvessa::Bytes payload(parsed->length);
      if (!readFully(link, payload.data(), payload.size())) break;
      using Type = orvessa::AgentChannelFrame::Type;
      if (parsed->type == Type::refusal) {
        std::fprintf(out, "refused %.*s\n", static_cast<int>(payload.size()),
                     reinterpret_cast<char*>(payload.data()));
        break;
      }
      if (parsed->type == Type::close) break;
      constexpr auto magic = orvessa::PacketMagic::agentControl;
      if (parsed->type != Type::message || payload.size() < magic.size() ||
          std::memcmp(payload.data(), magic.data(), magic.size()) != 0) {
        continue;
      }
      const auto message =
          orvessa::AgentControlMessage::decode(orvessa::ByteView(payload).subspan(magic.size()));
      if (!message) continue;
      std::fprintf(out, "message %s locked=%s\n",
                   std::string(orvessa::AgentControlMessage::name(message->kind)).c_str(),
                   message->flag("locked") ? "true" : "false");
      if (const auto hint = message->text("unlockHint"); !hint.empty()) {
        std::fprintf(out, "hint %s\n", hint.c_str());
      }
      std::fflush(out);
    }
    std::fprintf(out, "closed\n");
    ::_exit(0);
  }
  ::close(fromChild[1]);
  return {pid, -1, fromChild[0], {}};
}

void serviceStage(std::vector<Device>& devices, const std::string& guardSocket, uid_t serviceUid,
                  uid_t agentUid, const std::string& studentd, const std::string& teacher) {
  ::mkdir(serviceFolder.c_str(), 0755);
  (void)!::chown(serviceFolder.c_str(), serviceUid, serviceUid);
  ::mkdir("/tmp/teacher", 0700);
  const std::string out = serviceFolder + "/out";
  const std::string diagLog = serviceFolder + "/state/Orvessa-diag.log";
  const std::string agentSocket = serviceFolder + "/agent.sock";
  const auto starting = Clock::now();
  const pid_t service =
      spawn({studentd, "--state-dir", serviceFolder + "/state", "--agent-socket", agentSocket,
             "--input-guard-socket", guardSocket, "--port", servicePort, "--classroom-pin",
             servicePin, "--test-session-uid", std::to_string(agentUid)},
            serviceUid, {"PATH=/bin", "ORVESSA_TEST_ADMIT_UID=" + std::to_string(agentUid)}, out);
  const bool started = waitForText(out, "等待工作階段代理程式連線", 120s);
  claim(started, "the student service starts as uid " + std::to_string(serviceUid) + " (" +
                     std::to_string(millisecondsSince(starting)) + " ms)");
  if (!started) {
    std::printf("service output: %s\n", contentsOf(out).c_str());
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    return;
  }

  Client agent = startAgent(agentSocket, agentUid);
  const std::string first = nextLine(agent, "message", 30s);
  claim(first == "message state locked=false",
        "a session agent is admitted and told the state (" + first + ")");

  std::string said = teacherSends(teacher, "lock");
  claim(said.find("lock-result locked") != std::string::npos,
        "the teacher's signed lock is answered locked (" + said + ")");
  checkEachReader(devices, true, "locked by the service");
  const std::string told = nextLine(agent, "message state locked=true", 10s);
  claim(told == "message state locked=true", "the agent is told the lock (" + told + ")");
  // The hotkey typed on the held keyboard reaches the service through the guard, which finds it
  // by key position: with no administrator password set, the lock screen says so and the lock
  // and the grab stand.
  for (const auto& [key, value] : std::vector<std::pair<int, int>>{
           {KEY_LEFTMETA, 1}, {KEY_LEFTSHIFT, 1}, {KEY_U, 1}, {KEY_U, 0}, {KEY_LEFTSHIFT, 0},
           {KEY_LEFTMETA, 0}}) {
    write(devices[0].uinput, EV_KEY, key, value);
    write(devices[0].uinput, EV_SYN, SYN_REPORT, 0);
  }
  const std::string hint = nextLine(agent, "hint", 10s);
  claim(hint.find("未設定本地管理員密碼") != std::string::npos,
        "Super+Shift+U on the held keyboard reaches the service's lock (" + hint + ")");
  readerGets(devices[0]);

  ::kill(agent.pid, SIGKILL);
  ::waitpid(agent.pid, nullptr, 0);
  ::close(agent.lines);
  claim(waitForText(diagLog, "工作階段代理程式已離線", 10s),
        "the service notices the agent's kill -9");
  std::this_thread::sleep_for(300ms);
  checkEachReader(devices, true, "after kill -9 of the agent");

  Client next = startAgent(agentSocket, agentUid);
  const std::string nextFirst = nextLine(next, "message", 30s);
  claim(nextFirst == "message state locked=true",
        "the next agent's first message is the lock (" + nextFirst + ")");

  said = teacherSends(teacher, "unlock");
  const auto unlocked = Clock::now();
  const long freeAfterUnlock = millisecondsUntilFree(devices, unlocked, 10s);
  claim(freeAfterUnlock >= 0, "the teacher's unlock frees every device (" + said + "; " +
                                  std::to_string(freeAfterUnlock) + " ms after the teacher ended)");
  checkEachReader(devices, false, "after the unlock");
  const std::string toldUnlocked = nextLine(next, "message state locked=false", 10s);
  claim(toldUnlocked == "message state locked=false",
        "the agent is told the unlock (" + toldUnlocked + ")");

  said = teacherSends(teacher, "lock");
  claim(said.find("lock-result locked") != std::string::npos, "locked again (" + said + ")");
  checkEachReader(devices, true, "locked again");
  const auto killed = Clock::now();
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  const long freeAfterKill = millisecondsUntilFree(devices, killed, 3s);
  claim(freeAfterKill >= 0 && freeAfterKill < 1000,
        "kill -9 of the service while locked frees every device within 1 s (" +
            std::to_string(freeAfterKill) + " ms)");
  checkEachReader(devices, false, "after kill -9 of the service");
  end(next);
  std::printf("the service's part took %ld ms\n", millisecondsSince(starting));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s SOCKET SERVED_UID OTHER_UID [STUDENTD TEACHER]\n", argv[0]);
    return 2;
  }
  const std::string socket = argv[1];
  const auto served = static_cast<uid_t>(std::stoul(argv[2]));
  const auto other = static_cast<uid_t>(std::stoul(argv[3]));
  std::vector<Device> devices;
  // The keyboard of another seat is another person's: the guard leaves it alone.
  for (const auto& [kind, grabbed, seat] : std::vector<std::tuple<std::string, bool, std::string>>{
           {"keyboard", true, "seat0"}, {"mouse", true, "seat0"}, {"touchpad", true, "seat0"},
           {"touchscreen", true, "seat0"}, {"power button", false, "seat0"},
           {"lid switch", false, "seat0"}, {"keyboard", false, "seat1"}}) {
    devices.push_back(make(kind, grabbed, seat));
    if (devices.back().reader < 0) {
      claim(false, "the " + label(devices.back()) + " is made with uinput");
      return 1;
    }
  }
  checkEachReader(devices, false, "before any grab");
  claim(sysrqAnswers(devices[0]), "before any grab: Alt+SysRq+H reaches the kernel");

  Client stranger = startClient(socket, other);
  const std::string refused = nextLine(stranger, "grab", 10s);
  claim(refused == "grab guard refused this user 0", "a client of uid " + std::to_string(other) + " is refused (" + refused + ")");
  end(stranger);
  checkEachReader(devices, false, "after the refused client");

  Client client = startClient(socket, served);
  // The machine's own keyboard and mouse (PS/2) are held too; its ACPI power button is not.
  const std::string grabbed = nextLine(client, "grab", 10s);
  int held = -1;
  std::sscanf(grabbed.c_str(), "grab ok %d", &held);
  claim(held >= 4, "the service's client grabs the four made devices and the machine's own (" + grabbed + ")");
  checkEachReader(devices, true, "while grabbed");
  claim(!sysrqAnswers(devices[0]), "while grabbed: Alt+SysRq+H does not reach the kernel");

  // The checks above typed A on the keyboard; the client got those too. U is typed only here.
  write(devices[0].uinput, EV_KEY, KEY_U, 1);
  write(devices[0].uinput, EV_SYN, SYN_REPORT, 0);
  const std::string expected = "key " + std::to_string(KEY_U) + " 1";
  const std::string key = nextLine(client, expected, 5s);
  claim(key == expected, "a key event reaches the client (" + key + ")");
  write(devices[0].uinput, EV_KEY, KEY_U, 0);
  write(devices[0].uinput, EV_SYN, SYN_REPORT, 0);

  const auto plugged = Clock::now();
  devices.push_back(make("keyboard", true));
  Device& late = devices.back();
  long grabbedAfter = -1;
  while (millisecondsSince(plugged) < 3000) {
    if (!readerGetsNew(late)) {
      grabbedAfter = millisecondsSince(plugged);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  claim(grabbedAfter >= 0 && grabbedAfter < 1000,
        "a keyboard made while grabbed is grabbed within 1 s (" + std::to_string(grabbedAfter) + " ms)");

  (void)!::write(client.commands, "r", 1);
  const std::string released = nextLine(client, "release", 5s);
  claim(released == "release ok", "the client's release is answered (" + released + ")");
  checkEachReader(devices, false, "after the release");
  end(client);

  Client killed = startClient(socket, served);
  const std::string again = nextLine(killed, "grab", 10s);
  claim(again == "grab ok " + std::to_string(held + 1), "a new client grabs the late keyboard too (" + again + ")");
  checkEachReader(devices, true, "grabbed again");
  const auto kill = Clock::now();
  ::kill(killed.pid, SIGKILL);
  ::waitpid(killed.pid, nullptr, 0);
  const long freeAfter = millisecondsUntilFree(devices, kill, 3s);
  claim(freeAfter >= 0 && freeAfter < 1000,
        "kill -9 of the client frees every device within 1 s (" + std::to_string(freeAfter) + " ms)");
  ::close(killed.commands);
  ::close(killed.lines);
  checkEachReader(devices, false, "after the kill");

  if (argc == 6) serviceStage(devices, socket, served, other, argv[4], argv[5]);

  std::printf("%d claims failed\n", failures);
  return failures == 0 ? 0 : 1;
}
