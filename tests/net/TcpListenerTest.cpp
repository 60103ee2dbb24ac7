/*
 * Checks that a TCP listener that runs out of file descriptors logs the accept failure once, then
 * accepts the waiting connections after descriptors free up. The test lowers the soft descriptor
 * limit to just above the highest open descriptor and fills what is left with /dev/null handles.
 * It then signals a forked child through a pipe to open three loopback connections. After 600 ms
 * the fillers are closed and the limit restored. The log must hold exactly one "could not accept"
 * line, and all three connections must then reach the accept callback.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "control/DiagLog.h"
#include "net/TcpListener.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;

namespace {

// Returns the largest numbered entry in /proc/self/fd; the iterator's own directory descriptor is
// open while it runs and is counted too.
int highestOpenDescriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

TEST(TcpListenerTest, OutOfDescriptorsIsLoggedOnceAndAcceptingResumesLater) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes themselves need descriptors while reporting";
#endif
  test::DiagLogCapture log;
  DiagLog::log("the log file is open before descriptors run out");
  DiagLog::flush();
  std::string error;
  auto listener = TcpListener::open(WorkerPool::shared().makeStrandQueue("test.listener"), 0, error);
  ASSERT_TRUE(listener) << error;
  std::atomic<int> accepted{0};
  listener->start([&](AcceptedSocket) { ++accepted; });

  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  rlimit tight = original;
  // If 10 is the highest open descriptor, the soft limit becomes 11, so new descriptors can only
  // fill the gaps below it, and the fillers take those.
  tight.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 1);
  // Connections come from a child process, which the tight limit does not bind; it connects
  // only once every descriptor here is taken.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte;
    // The child blocks until the parent has taken every descriptor. It forked before setrlimit, so
    // it keeps the original limit.
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    int sockets[3];
    for (int& fd : sockets) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(listener->port());
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::sleep(3);
    ::_exit(0);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Take every descriptor still free under the limit.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::this_thread::sleep_for(600ms);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);
  const auto failures = log.messages();

  std::size_t failureLines = 0;
  for (const auto& line : failures) failureLines += line.find("could not accept") != std::string::npos;
  EXPECT_EQ(failureLines, 1u);
  EXPECT_EQ(accepted.load(), 0);
  // Polls up to 100 times at 20 ms, about two seconds in all, for the waiting connections to be
  // accepted.
  for (int i = 0; i < 100 && accepted < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(accepted.load(), 3);
  listener->stop();
  ::waitpid(child, nullptr, 0);
  ::close(go[0]);
  ::close(go[1]);
}

}  // namespace
