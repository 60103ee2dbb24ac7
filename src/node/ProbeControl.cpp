
/*
 * Runs the multicast probe on a student. start resets the shared stats, joins the probe port with
 * a callback that records each datagram, and schedules a repeating report on the main queue. stop
 * and the destructor cancel that timer and leave the port.
 */
#include "node/ProbeControl.h"

#include "control/DecimalText.h"
#include "multicast/MulticastProbeStats.h"
#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastTransport.h"

namespace orvessa {

ProbeControl::ProbeControl(Services services) : services_(std::move(services)) {}

ProbeControl::~ProbeControl() {
  reportTimer_.cancel();
  services_.receiver->stop();
}

void ProbeControl::start(std::shared_ptr<PeerLink> teacherLink) {
  services_.stats->resetForProbe();
  reportLink_ = std::move(teacherLink);
  services_.receiver->startReceiver(
      MulticastTransport::probePort,
      [stats = services_.stats](Bytes packet) { stats->record(packet); });
  services_.log("組播探測統計已啟動（" + services_.receiver->group() + ":" +
                std::to_string(MulticastTransport::probePort) + "）");
  reportTimer_.cancel();
  // The timer captures only a weak pointer to alive_, which dies with this object, so a tick still
  // queued after destruction does nothing.
  std::weak_ptr<ProbeControl*> weak = alive_;
  // A restart has already cancelled the previous timer, so only one repeating report runs at a
  // time.
  reportTimer_ = services_.mainQueue->postRepeating(reportInterval, [weak] {
    if (auto self = weak.lock()) (*self)->report();
  });
}

void ProbeControl::stop() {
  reportTimer_.cancel();
  reportTimer_ = {};
  services_.receiver->stop();
  services_.log("組播探測統計已停止");
}

// For example, reportText(1200, 3.5, 0) gives "1200,3.50,0.0".
std::string ProbeControl::reportText(long long packets, double mbps, double lossPercent) {
  return std::to_string(packets) + "," + DecimalText::fixed(mbps, 2) + "," +
         DecimalText::fixed(lossPercent, 1);
}

void ProbeControl::report() {
  // Every tick consumes its window, whether or not a report can be sent.
  const auto window = services_.stats->windowStats();
  // Started with a null link, each window is still consumed but then dropped.
  if (!reportLink_) return;
  services_.sendReport(reportLink_,
                       reportText(static_cast<long long>(window.packets), window.mbps,
                                  window.lossPercent));
}

}  // namespace orvessa
