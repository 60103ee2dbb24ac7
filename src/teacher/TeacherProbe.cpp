// The `probe` subcommand: numbered probe datagrams to the multicast group while the students
// count them and report back over their links.

#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "multicast/MulticastProbeStats.h"
#include "multicast/MulticastTransport.h"
#include "runtime/SystemClock.h"
#include "teacher/TextFormat.h"
#include "teacher/InterruptFlag.h"
#include "teacher/Pacer.h"
#include "teacher/TeacherTool.h"

namespace orvessa {

namespace {

// The student's receiver joins the group just after it logs the start.
constexpr std::chrono::milliseconds probeStartSettle{300};
// Students report every 5 seconds; the report after the last datagram covers the end.
constexpr std::chrono::milliseconds finalReportWait{6000};
constexpr std::uint16_t probeStage = 0;

// "{packets},{mbps},{lossPercent}" as the student writes it, made readable.
std::string describeReport(const std::string& payload) {
  // Splits on commas, and the third field takes the rest of the line: "500,1.20,0.4" becomes "500
  // packets, 1.20 Mbit/s, loss 0.4%". With fewer than three fields the payload is shown raw after
  // "report".
  std::stringstream fields(payload);
  std::string packets, mbps, loss;
  if (!std::getline(fields, packets, ',') || !std::getline(fields, mbps, ',') ||
      !std::getline(fields, loss)) {
    return "report " + payload;
  }
  return packets + " packets, " + mbps + " Mbit/s, loss " + loss + "%";
}

}  // namespace

int TeacherTool::probe() {
  // Shared through a pointer because the link callback writes it from wherever reports arrive.
  // Entries are keyed by each link's address, and the lock guards both maps.
  struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    std::map<const TargetLink*, int> count;
    std::map<const TargetLink*, std::string> last;
  };
  auto reports = std::make_shared<Reports>();
  // Any message other than a probe report is ignored. A report is printed at once, then counted
  // under the lock, and the waiter below is woken.
  auto links = connectAsTeacher([this, reports](TargetLink& link, const CommandMessage& message) {
    if (message.type() != CommandType::multicastProbeReport) return;
    const std::string text = describeReport(message.payload().value_or(""));
    console_.result(link.label() + ": " + text);
    std::lock_guard guard(reports->lock);
    ++reports->count[&link];
    reports->last[&link] = text;
    reports->changed.notify_all();
  });
  if (links.empty()) return exitFailure;

  // Students are told to count before any datagram leaves, and the settle gives their receivers
  // time to join the group.
  for (const auto& link : links) link->connection().send(message(CommandType::multicastProbeStart));
  InterruptFlag::sleepFor(probeStartSettle);
  auto multicast = startMulticastSender(MulticastTransport::probePort);

  // For example, 100 per second for 10 s gives 1000 datagrams, each numbered by its index.
  const auto total = static_cast<std::uint64_t>(std::llround(options_.rate * options_.seconds));
  console_.progress("sending " + std::to_string(total) + " probe datagrams of " +
                    std::to_string(MulticastProbeStats::headerSize + options_.probePayloadSize) +
                    " bytes at " + decimalText(options_.rate, 0) + "/s; students report every 5 s");
  Pacer pacer(SystemClock::shared(), options_.rate);
  std::uint64_t sent = 0;
  for (; sent < total && !InterruptFlag::requested(); ++sent) {
    InterruptFlag::sleepFor(pacer.delayBefore(sent));
    if (InterruptFlag::requested()) break;
    multicast->send(MulticastProbeStats::makeProbePacket(static_cast<std::uint32_t>(sent),
                                                         probeStage, options_.probePayloadSize));
  }

  // Wait for the report that covers the last datagrams, from every student still linked.
  {
    std::unique_lock guard(reports->lock);
    // Counts are taken just after sending stops. The wait ends on interrupt, once every link not
    // lost has reported beyond this snapshot, or after the wait limit.
    std::map<const TargetLink*, int> before = reports->count;
    reports->changed.wait_for(guard, finalReportWait, [&] {
      if (InterruptFlag::requested()) return true;
      for (const auto& link : links) {
        if (!link->isLost() && reports->count[link.get()] <= before[link.get()]) return false;
      }
      return true;
    });
  }
  // Stopping waits until that final report has arrived, so it is not cut off.
  finishAll(links, CommandType::multicastProbeStop);
  multicast->stop();

  // A link counts as reported if it sent any report at all. The run fails unless every requested
  // target did.
  std::size_t reported = 0;
  {
    std::lock_guard guard(reports->lock);
    for (const auto& link : links) {
      if (reports->count[link.get()] > 0) {
        ++reported;
      } else {
        console_.error(link->label() + ": sent no report");
      }
    }
  }
  console_.result("probe: sent " + countText(sent, "datagram") + "; " +
                  std::to_string(reported) + " of " + countText(requestedTargets_, "target") +
                  " reported");
  return reported == requestedTargets_ ? exitSuccess : exitFailure;
}

}  // namespace orvessa
