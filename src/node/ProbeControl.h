#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/PeerLink.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

class MulticastProbeStats;
class MulticastReceiver;

// The teacher's multicast probe on a student: counts the probe datagrams on their port and,
// every 5 seconds, sends "{packets},{mbps},{lossPercent}" to the teacher link that was first
// when the probe started. Main queue only; the datagrams are counted on the receiver's thread.
class ProbeControl {
 public:
  static constexpr std::chrono::seconds reportInterval{5};

  struct Services {
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<MulticastReceiver> receiver;
    std::shared_ptr<MulticastProbeStats> stats;
    std::function<void(std::string line)> log;
    // Sends one report text to `link` as a "multicastProbeReport" message.
    std::function<void(const std::shared_ptr<PeerLink>& link, std::string report)> sendReport;
  };

  explicit ProbeControl(Services services);
  ~ProbeControl();
  ProbeControl(const ProbeControl&) = delete;
  ProbeControl& operator=(const ProbeControl&) = delete;

  // Starts (or restarts) counting; reports go to `teacherLink`, none when it is null.
  void start(std::shared_ptr<PeerLink> teacherLink);
  // Harmless without a start.
  void stop();
  // The report text of one window: packets, Mbit/s with two decimals, loss with one.
  static std::string reportText(long long packets, double mbps, double lossPercent);

 private:
  void report();

  Services services_;
  std::shared_ptr<PeerLink> reportLink_;
  TimerHandle reportTimer_;
  // Lets the repeating timer reach this object only while it lives.
  std::shared_ptr<ProbeControl*> alive_ = std::make_shared<ProbeControl*>(this);
};

}  // namespace orvessa
