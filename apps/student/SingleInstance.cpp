#include "student/SingleInstance.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace orvessa {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view showRequest = "show";
// How long a request or an answer may take, and how long a later copy looks for a first copy
// that holds the lock but has not opened its socket yet.
constexpr auto requestTimeout = std::chrono::seconds(1);
constexpr auto answerWait = std::chrono::seconds(2);
constexpr std::size_t maxLineLength = 64;

// The user's runtime folder, or a private one in /tmp made for the purpose; none when neither is
// safe to use (a /tmp folder of that name that is not ours alone).
std::optional<fs::path> runtimeFolder(std::string& problem) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code unreadable;
  if (runtime && runtime[0] == '/' && fs::is_directory(runtime, unreadable)) {
    return fs::path(runtime);
  }
  const fs::path folder = "/tmp/orvessa-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = folder.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) ||
      facts.st_uid != ::geteuid() || (facts.st_mode & 077) != 0) {
    problem = folder.string() + " is not a folder of this user's alone";
    return std::nullopt;
  }
  return folder;
}

// Sixteen hex digits naming the settings folder, so copies with other settings (tests, a second
// account's tree) keep apart.
std::string settingsName(const fs::path& preferencesFile) {
  std::error_code ignored;
  const std::string text = fs::weakly_canonical(preferencesFile, ignored).string();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string name;
  char hex[3];
  for (std::size_t i = 0; i < 8 && i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    name += hex;
  }
  return name;
}

bool fillAddress(sockaddr_un& address, const fs::path& path) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

void setTimeouts(int fd) {
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(requestTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One line, without its line feed; none when the peer sent none in time.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < maxLineLength) {
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

struct SingleInstance::Server {
  int listenFd = -1;
  std::thread thread;
  std::mutex lock;
  std::function<std::string()> showWindow;  // guarded by `lock`

  std::string answerShowRequest() {
    std::lock_guard guard(lock);
    return showWindow ? showWindow() : std::string("starting");
  }
};

SingleInstance::SingleInstance(const fs::path& preferencesFile) {
  std::string problem;
  const auto folder = runtimeFolder(problem);
  if (!folder) {
    problem_ = problem;
    return;
  }
  const std::string name = "orvessa-student-" + settingsName(preferencesFile);
  socketPath_ = *folder / (name + ".sock");
  const fs::path lockPath = *folder / (name + ".lock");
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    problem_ = lockPath.string() + ": " + std::strerror(errno);
    return;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (error == EWOULDBLOCK) {
      isFirst_ = false;
    } else {
      problem_ = lockPath.string() + ": " + std::strerror(error);
    }
  }
}

SingleInstance::~SingleInstance() {
  stopServing();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::setShowWindow(std::function<std::string()> showWindow) {
  if (!server_) return;
  std::lock_guard guard(server_->lock);
  server_->showWindow = std::move(showWindow);
}

void SingleInstance::serve() {
  if (!isFirst_ || lockFd_ < 0 || server_) return;
  sockaddr_un address{};
  if (!fillAddress(address, socketPath_)) return;
  // Holding the lock, this copy owns the name: a socket file left there is a crashed copy's.
  ::unlink(socketPath_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  server_ = std::make_unique<Server>();
  server_->listenFd = fd;
  Server* server = server_.get();  // the thread ends before the server does
  server_->thread = std::thread([fd, server] {
    while (true) {
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      setTimeouts(peer);
      ucred credentials{};
      socklen_t size = sizeof credentials;
      const bool sameUser =
          ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
          credentials.uid == ::geteuid();
      if (sameUser) {
        if (const auto request = readLine(peer); request && *request == showRequest) {
          writeLine(peer, server->answerShowRequest());
        }
      }
      ::close(peer);
    }
  });
}

void SingleInstance::stopServing() {
  if (!server_) return;
  // Wakes the blocked accept, which then fails and ends the thread.
  ::shutdown(server_->listenFd, SHUT_RDWR);
  server_->thread.join();
  ::close(server_->listenFd);
  ::unlink(socketPath_.c_str());
  server_.reset();
}

std::optional<std::string> SingleInstance::askToShowWindow() const {
  if (isFirst_) return std::nullopt;
  sockaddr_un address{};
  if (!fillAddress(address, socketPath_)) return std::nullopt;
  // The first copy may hold the lock a moment before its socket is open.
  const auto giveUp = std::chrono::steady_clock::now() + answerWait;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      setTimeouts(fd);
      writeLine(fd, std::string(showRequest));
      auto answer = readLine(fd);
      ::close(fd);
      return answer;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= giveUp) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orvessa
