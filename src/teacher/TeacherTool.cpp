/*
 * Runs one orvessa-teacher subcommand. `main` parses the command line and either prints help,
 * version or a usage error, or builds a TeacherTool whose `run` installs the classroom context,
 * picks a sender ID and a command queue, reads a payload from standard input when asked, and
 * dispatches. Most subcommands resolve their targets, dial them through `connect`, greet each one,
 * then send a command and wait for the matching reply within the option timeout. A run reports
 * success only when every resolved target did what was asked. With multicast, the greeting names
 * this computer's source addresses, and `multicastStart` can sign the datagrams with a key derived
 * from the PIN.
 */
#include "teacher/TeacherTool.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "control/AppPaths.h"
#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/IPv4Text.h"
#include "control/StreamStartPayload.h"
#include "control/TextTrimming.h"
#include "multicast/LANInterfaceFacts.h"
#include "multicast/MulticastTransport.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayMessages.h"
#include "relay/RelayRegisterPayload.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "teacher/TeacherCommandLine.h"
#include "teacher/TextFormat.h"

namespace orvessa {

namespace {

// A wipe empties two folders before it answers: give it longer than a ping.
constexpr std::chrono::seconds minimumWipeWait{30};

// The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
// terminated even when truncated. A failure or an empty name gives "localhost".
std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Milliseconds shown as seconds with one decimal: 1500 ms gives "1.5".
std::string secondsText(std::chrono::milliseconds duration) {
  return decimalText(duration.count() / 1000.0, 1);
}

}  // namespace

int TeacherTool::main(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err, std::istream& in, std::string_view version) {
  const auto commandLine = TeacherCommandLine::parse(arguments);
  switch (commandLine.outcome) {
    case TeacherCommandLine::Outcome::help:
      out << commandLine.text;
      return exitSuccess;
    case TeacherCommandLine::Outcome::version:
      out << "orvessa-teacher " << version << "\n";
      return exitSuccess;
    case TeacherCommandLine::Outcome::usageError: {
      // When parsing got as far as a subcommand, the hint points at that subcommand's own help.
      const std::string helpCommand =
          commandLine.command
              ? "orvessa-teacher " + std::string(teacherCommandName(*commandLine.command)) + " --help"
              : std::string("orvessa-teacher --help");
      err << "orvessa-teacher: " << commandLine.text << "\n"
          << "Try '" << helpCommand << "' for more information.\n";
      return exitUsage;
    }
    case TeacherCommandLine::Outcome::run:
      break;
  }
  TeacherConsole console(out, err);
  TeacherTool tool(commandLine.options, console, in);
  return tool.run();
}

std::filesystem::path TeacherTool::diagnosticLogFile() {
  return AppPaths::stateHome() / "orvessa" / "orvessa-teacher-diag.log";
}

TeacherTool::TeacherTool(TeacherOptions options, TeacherConsole& console, std::istream& in)
    : options_(std::move(options)), console_(console), in_(in) {}

int TeacherTool::run() {
  // The tool keeps nothing between runs: the PIN and the TLS switch come from its own command
  // line only, never from a student's stored settings on the same computer.
  ClassroomContext::install(std::make_shared<ClassroomContext>(options_.classroomArguments(),
                                                               nullptr, SystemClock::shared()));
  // Defaults to "teacher-" plus the host name. It must be set before `message` builds anything,
  // since every message carries it.
  senderID_ = options_.senderID.value_or("teacher-" + hostName());
  // Every TargetLink opened in `connect` runs its callbacks on this queue, while this thread
  // blocks in waits.
  commandQueue_ = WorkerPool::shared().makeQueue("orvessa.teacher.command");

  if (options_.payloadFromStandardInput) {
    std::string line;
    // An empty standard input fails the run rather than sending no payload.
    if (!std::getline(in_, line)) {
      console_.error("no PAYLOAD on standard input");
      return exitFailure;
    }
    // Only the first line is used. A trailing CR is removed so CRLF input gives the same payload
    // as LF input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    options_.payload = line;
  }

  switch (options_.command) {
    case TeacherCommand::discover: return discover();
    case TeacherCommand::send: return send();
    case TeacherCommand::stream: return stream();
    case TeacherCommand::audio: return audio();
    case TeacherCommand::probe: return probe();
    case TeacherCommand::relayAssign: return relayAssign();
    case TeacherCommand::relayDegrade: return relayDegrade();
    case TeacherCommand::share: return share();
  }
  // Reached only for a command value outside the cases above.
  return exitFailure;
}

CommandMessage TeacherTool::message(CommandType type, std::optional<std::string> payload) const {
  return CommandMessage(type, senderID_, options_.senderName, std::move(payload));
}

// All targets are dialled before any is waited on, so connection setups overlap. Each wait then
// gets the full timeout. The result keeps the target order and leaves out failed links, which are
// closed.
std::vector<std::shared_ptr<TargetLink>> TeacherTool::connect(
    const std::vector<TargetAddress>& targets, const CommandMessage& greeting, bool awaitAck,
    TargetLink::OnMessage onMessage) {
  std::vector<std::shared_ptr<TargetLink>> dialled;
  for (const auto& target : targets) {
    dialled.push_back(TargetLink::open(target, commandQueue_, onMessage));
  }
  std::vector<std::shared_ptr<TargetLink>> connected;
  for (const auto& link : dialled) {
    if (auto problem = link->waitUntilReady(options_.timeout)) {
      console_.error("cannot connect to " + link->address().label() + ": " + *problem);
      link->close(options_.timeout);
      continue;
    }
    link->connection().send(greeting);
    // When `awaitAck` is false the link counts as connected as soon as the greeting is sent.
    if (awaitAck && !link->waitFor(CommandType::helloAck, options_.timeout)) {
      console_.error(link->label() + ": no helloAck within " + secondsText(options_.timeout) +
                     " s (does the student use the same classroom PIN?)");
      link->close(options_.timeout);
      continue;
    }
    console_.progress("connected to " + link->label());
    connected.push_back(link);
  }
  return connected;
}

std::vector<std::shared_ptr<TargetLink>> TeacherTool::connectAsTeacher(
    TargetLink::OnMessage onMessage) {
  const auto targets = resolveTargets();
  if (!targets) return {};
  auto links = connect(*targets, teacherGreeting(), true, std::move(onMessage));
  // An empty result is both reported here and returned, so callers only need to check for
  // emptiness.
  if (links.empty()) console_.error("no target could be reached");
  return links;
}

CommandMessage TeacherTool::teacherGreeting() const {
  // Only a run that sends multicast has anything to name.
  const auto sources = options_.multicast ? ownMulticastSources() : std::vector<std::string>{};
  if (sources.empty()) {
    return CommandMessage::hello(PeerNodeRole::teacher, senderID_, options_.senderName);
  }
  // The role stays readable to students and relays that know nothing of the sources.
  RelayRegisterPayload greeting;
  greeting.role = PeerNodeRole::teacher;
  greeting.nodeID = senderID_;
  greeting.nodeName = options_.senderName;
  greeting.multicastSources = sources;
  // A sender name that is no valid UTF-8 cannot be JSON: the plain greeting then.
  const auto text = CommandMessage::encodeJSONPayload(greeting.toJSON());
  if (!text) return CommandMessage::hello(PeerNodeRole::teacher, senderID_, options_.senderName);
  return message(CommandType::hello, *text);
}

std::vector<std::string> TeacherTool::ownMulticastSources() const {
  std::vector<std::uint32_t> addresses;
  const auto add = [&addresses](std::uint32_t address) {
    if (address != 0 && std::find(addresses.begin(), addresses.end(), address) == addresses.end() &&
        addresses.size() < RelayRegisterPayload::maxMulticastSources) {
      addresses.push_back(address);
    }
  };
  // Where the multicast leaves first, then every other interface it might leave by.
  if (options_.interfaceIP) {
    // An --interface text that does not parse as IPv4 adds nothing here.
    if (const auto chosen = MulticastTransport::parseDottedIPv4(*options_.interfaceIP)) add(*chosen);
  }
  // A 0 result is dropped by `add`.
  add(MulticastTransport::resolveLANInterfaceAddr(options_.interfaceIP));
  // Only the classroom-facing ones (physical Ethernet and Wi-Fi): a container bridge's address is
  // the same on many computers and says nothing about this one.
  const auto candidates = LANInterfaceFacts::gatherCandidates(
      LANInterfaceFacts::listInterfaceAddresses(), LANInterfaceFacts::Roots{});
  for (const auto& candidate : candidates) add(candidate.addr);
  std::vector<std::string> dotted;
  for (const std::uint32_t address : addresses) dotted.push_back(dottedIPv4(address));
  return dotted;
}

// Lost links are skipped. Each remaining link gets its own message, built from a copy of the
// payload.
void TeacherTool::finishAll(const std::vector<std::shared_ptr<TargetLink>>& links,
                            CommandType type, std::optional<std::string> payload) {
  for (const auto& link : links) {
    if (!link->isLost()) link->finish(message(type, payload), options_.timeout);
  }
}

std::shared_ptr<MulticastTransport> TeacherTool::startMulticastSender(std::uint16_t port) {
  auto transport = MulticastTransport::create(nullptr, WorkerPool::shared());
  transport->startSender(port, options_.group, options_.interfaceIP);
  // Shows the default group when --group was not given.
  console_.progress("sending multicast to " + options_.group.value_or(std::string(MulticastTransport::defaultGroup)) +
                    ":" + std::to_string(port));
  return transport;
}

std::optional<std::string> TeacherTool::multicastStart(MulticastTransport& sender) {
  // Without a PIN, or with --unsigned-multicast, the sender is left unsigned and students get the
  // plain word.
  if (!options_.classroomPIN || options_.unsignedMulticast) {
    return std::string(StreamStartPayload::multicastWord);
  }
  const auto key = ClassroomAuth::derivedKeyData(*options_.classroomPIN);
  if (!key) {
    console_.error("cannot derive the classroom key to sign multicast with");
    return std::nullopt;
  }
  // A fresh nonce for each stream start. The sender is told to sign before the payload that
  // announces the stream is returned.
  const MulticastStreamKey stream{*key, MulticastStreamKey::newNonce()};
  sender.signDatagrams(stream);
  console_.progress("signing the multicast datagrams with the classroom PIN "
                    "(students that do not know signed streams need --unsigned-multicast)");
  return StreamStartPayload::signedMulticast(stream.nonce);
}

int TeacherTool::send() {
  const auto targets = resolveTargets();
  if (!targets) return exitFailure;
  const CommandType type = options_.type;
  const bool isHello = type == CommandType::hello;
  // Every link opens with the teacher's greeting; sending hello itself is that greeting.
  const CommandMessage greeting =
      isHello ? message(type, options_.payload.value_or(std::string(roleText(PeerNodeRole::teacher))))
              : CommandMessage::hello(PeerNodeRole::teacher, senderID_, options_.senderName);
  const auto links = connect(*targets, greeting, true);

  // Counts the targets that fully succeeded. Targets dropped in `connect` never count.
  std::size_t succeeded = 0;
  for (const auto& link : links) {
    const std::string label = link->label();
    if (isHello) {
      const auto ack = link->studentHelloAck();
      console_.result(label + ": helloAck " + (ack ? ack->payload().value_or("") : std::string()));
      link->close(options_.timeout);
      ++succeeded;
      continue;
    }
    const CommandMessage command = message(type, options_.payload);
    // The time runs from just before the ping is sent until the pong arrives, so it is the round
    // trip seen by this tool.
    if (type == CommandType::ping) {
      const auto sentAt = std::chrono::steady_clock::now();
      link->connection().send(command);
      const auto pong = link->waitFor(CommandType::pong, options_.timeout);
      if (!pong) {
        console_.error(label + ": no pong within " + secondsText(options_.timeout) + " s");
      } else {
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - sentAt).count();
        const std::string payload = pong->payload() ? " " + *pong->payload() : std::string();
        console_.result(label + ": pong" + payload + " time=" + decimalText(ms, 1) + " ms");
        ++succeeded;
      }
      link->close(options_.timeout);
    } else if (type == CommandType::deleteAllFiles) {
      link->connection().send(command);
      // Example: a 5 s timeout waits 30 s for the wipe result; a 60 s timeout waits 60 s.
      const auto wait = std::max<std::chrono::milliseconds>(options_.timeout, minimumWipeWait);
      const auto result = link->waitFor(CommandType::wipeResult, wait);
      if (!result) {
        console_.error(label + ": no wipeResult within " + secondsText(wait) + " s");
      } else {
        console_.result(label + ": wipeResult " + result->payload().value_or(""));
        ++succeeded;
      }
      link->close(options_.timeout);
    } else if (type == CommandType::lock) {
      link->connection().send(command);
      const auto outcome = waitForLockResult(*link);
      if (!outcome) {
        // A student from before lock results: the lock went out, what it achieved is unknown.
        console_.result(label + ": lock sent (the student reported no outcome within " +
                        secondsText(options_.timeout) + " s)");
        // A missing lock result still counts as success, because the lock itself was sent.
        ++succeeded;
      } else if (*outcome == "locked") {
        console_.result(label + ": lock-result locked");
        ++succeeded;
      } else {
        // A lock that covers no screen or blocks no input is not done.
        console_.error(label + ": lock-result " + *outcome);
      }
      link->close(options_.timeout);
    } else {
      // Other commands need no answer. `finish` sends the command and closes the link within the
      // timeout.
      link->finish(command, options_.timeout);
      console_.result(label + ": " + std::string(rawValue(type)) + " sent");
      ++succeeded;
    }
  }
  // Example: "ping: 2 of 3 targets done". Success needs the count to equal the resolved targets,
  // unreachable ones included.
  console_.result(std::string(rawValue(type)) + ": " + std::to_string(succeeded) + " of " +
                  countText(targets->size(), "target") + " done");
  return succeeded == targets->size() ? exitSuccess : exitFailure;
}

// One deadline covers the whole loop. Each wait gets only the time left, so replies without a lock
// result cannot stretch it past the timeout.
std::optional<std::string> TeacherTool::waitForLockResult(TargetLink& link) {
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Lock results arrive as helloAck messages. Acks without one are skipped and the loop waits
    // again.
    const auto answer = link.waitFor(CommandType::helloAck, left);
    if (!answer) return std::nullopt;
    if (auto outcome = answer->lockResult()) return outcome;  // other answers: the greeting's
  }
}

// Always returns success. Callers judge the run by how many links `connect` gave back.
int TeacherTool::sendToEach(const std::vector<std::shared_ptr<TargetLink>>& links,
                            const std::function<CommandMessage(TargetLink&)>& build) {
  for (const auto& link : links) {
    const CommandMessage command = build(*link);
    link->finish(command, options_.timeout);
    console_.result(link->label() + ": " + std::string(rawValue(command.type())) + " " +
                    command.payload().value_or(""));
  }
  return exitSuccess;
}

int TeacherTool::relayAssign() {
  const auto targets = resolveTargets();
  if (!targets) return exitFailure;
  const auto links = connect(*targets, CommandMessage::hello(PeerNodeRole::teacher, senderID_,
                                                             options_.senderName),
                             true);
  if (links.empty()) return exitFailure;
  sendToEach(links, [&](TargetLink& link) {
    RelayAssignPayload payload;
    // A relay is named by the ID it greets with unless the command line names it.
    const auto hello = link.studentHello();
    // An empty relay ID results when the command line names none and the student sent no hello.
    payload.relayID = options_.relayID.value_or(hello ? hello->senderID() : std::string());
    payload.relaySlot = options_.relaySlot;
    payload.targets = options_.assignTargets;
    payload.replaceExisting = options_.replaceExisting;
    return RelayMessages::relayAssign(payload, senderID_, options_.senderName);
  });
  // Fails when any target could not be connected, even though the reachable ones were sent the
  // message.
  return links.size() == targets->size() ? exitSuccess : exitFailure;
}

int TeacherTool::relayDegrade() {
  const auto targets = resolveTargets();
  if (!targets) return exitFailure;
  const auto links = connect(*targets, CommandMessage::hello(PeerNodeRole::teacher, senderID_,
                                                             options_.senderName),
                             true);
  if (links.empty()) return exitFailure;
  // Every link gets the same payload; the link itself is not consulted.
  sendToEach(links, [&](TargetLink&) {
    RelayDegradePayload payload;
    payload.targetTier = options_.degradeTier;
    payload.targetPeerID = options_.peerID;
    payload.reason = options_.reason;
    return RelayMessages::relayDegrade(payload, senderID_, options_.senderName);
  });
  return links.size() == targets->size() ? exitSuccess : exitFailure;
}

}  // namespace orvessa
