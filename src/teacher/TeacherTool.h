#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/CommandMessage.h"
#include "runtime/SerialQueue.h"
#include "teacher/TargetLink.h"
#include "teacher/TeacherConsole.h"
#include "teacher/TeacherOptions.h"

namespace orvessa {

class LivePictureSource;
class MulticastTransport;

// orvessa-teacher: one run of one subcommand. The classroom settings of the command line are
// installed for the process (they sign every message and key every link); the tool's main
// thread dials, sends and paces, and blocks in waits while the links' callbacks run on its
// command queue.
class TeacherTool {
 public:
  static constexpr int exitSuccess = 0;
  static constexpr int exitFailure = 1;
  static constexpr int exitUsage = 2;

  // The whole program: reads the command line, runs the subcommand, returns the exit status.
  static int main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                  std::istream& in, std::string_view version);

  // The tool's diagnostic log, beside the student's: <stateHome>/orvessa/orvessa-teacher-diag.log.
  static std::filesystem::path diagnosticLogFile();

  TeacherTool(TeacherOptions options, TeacherConsole& console, std::istream& in);
  int run();

 private:
  int discover();
  int send();
  int stream();
  // stream --live: the clip decoded and encoded again in real time.
  int streamLive();
  // Encodes the pictures of `source` at `fps` and sends them to the targets as `stream` does,
  // answering keyframe requests with fresh keyframes; `what` says what is sent.
  int broadcastLive(LivePictureSource& source, double fps, const std::string& what,
                    const std::string& summaryName,
                    std::optional<std::chrono::nanoseconds> duration = std::nullopt);
  // share: the X11 screen, captured and encoded as it changes.
  int share();
  int audio();
  int probe();
  int relayAssign();
  int relayDegrade();

  // The targets of the command line, or every node DNS-SD finds for "all"; none (reported)
  // when "all" finds nothing.
  std::optional<std::vector<TargetAddress>> resolveTargets();
  // Dials every target at once, then waits for each to be ready, greets it with `greeting` and,
  // when `awaitAck`, waits for its helloAck. Targets that fail are reported and left out.
  std::vector<std::shared_ptr<TargetLink>> connect(const std::vector<TargetAddress>& targets,
                                                   const CommandMessage& greeting, bool awaitAck,
                                                   TargetLink::OnMessage onMessage = {});
  // Resolves the targets and connects greeting as the teacher; reports when none is left.
  std::vector<std::shared_ptr<TargetLink>> connectAsTeacher(TargetLink::OnMessage onMessage = {});
  // The teacher's greeting: for a run that sends multicast, a registration naming the addresses
  // the multicast may leave from (students take unsigned multicast only from their teacher's
  // addresses, and the link alone may run over IPv6 or another interface); else the role word.
  CommandMessage teacherGreeting() const;
  // The multicast interface's address first (--interface, or the automatic choice), then the
  // IPv4 addresses of this computer's other Ethernet and Wi-Fi interfaces.
  std::vector<std::string> ownMulticastSources() const;
  // The student's answer to a lock command ("locked", "partial: ...", "refused: ..."); none when
  // it sent none within the timeout.
  std::optional<std::string> waitForLockResult(TargetLink& link);
  // Sends one relay message to every target (relayAssign, relayDegrade).
  int sendToEach(const std::vector<std::shared_ptr<TargetLink>>& links,
                 const std::function<CommandMessage(TargetLink&)>& build);

  CommandMessage message(CommandType type, std::optional<std::string> payload = std::nullopt) const;
  std::shared_ptr<MulticastTransport> startMulticastSender(std::uint16_t port);
  // The "streamStart" payload of a multicast stream from `sender`: with a PIN (and without
  // --unsigned-multicast) a new signed stream, which `sender` then tags every datagram for; else
  // plain "multicast". None (reported) when the stream's key cannot be made.
  std::optional<std::string> multicastStart(MulticastTransport& sender);
  // The links and the multicast sender of a video stream that has been announced.
  struct VideoStream {
    std::vector<std::shared_ptr<TargetLink>> links;
    std::shared_ptr<MulticastTransport> multicast;  // with --multicast only
  };
  // Connects as the teacher, starts the multicast sender when asked and tells every link the
  // stream starts, then lets the students get ready. None (reported) when no target is left or
  // the multicast stream cannot start.
  std::optional<VideoStream> startVideoStream();
  void finishAll(const std::vector<std::shared_ptr<TargetLink>>& links, CommandType type,
                 std::optional<std::string> payload = std::nullopt);

  TeacherOptions options_;
  TeacherConsole& console_;
  std::istream& in_;
  std::string senderID_;
  // How many targets the last `resolveTargets` gave: a run succeeds only when every one of them
  // did what was asked.
  std::size_t requestedTargets_ = 0;
  std::shared_ptr<SerialQueue> commandQueue_;
};

}  // namespace orvessa
