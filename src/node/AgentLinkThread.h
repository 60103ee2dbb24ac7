#pragma once

#include <chrono>
#include <memory>

namespace orvessa {

class WorkerPool;

// The thread that carries the local channel's link at either end: its I/O, and the frames and
// sound handed on to the forwarder or the receiver. One thread, so a frame read off the socket
// reaches its callback without waking a second thread, and a short time slice, so that thread gets
// a core as soon as it wakes even while the agent's decoder, or anything else on the computer,
// keeps the cores busy. Each end makes one for its link's queues (I/O, callbacks and command
// queue may stay elsewhere) and keeps it for the link's life.
struct AgentLinkThread {
  static constexpr std::chrono::microseconds timeSlice{100};

  static std::unique_ptr<WorkerPool> make();

  AgentLinkThread() = delete;
};

}  // namespace orvessa
