/*
 * Builds the single-thread, short-time-slice worker pool for a local channel link's queues.
 */
#include "node/AgentLinkThread.h"

#include "runtime/WorkerPool.h"

namespace orvessa {

std::unique_ptr<WorkerPool> AgentLinkThread::make() {
  return std::make_unique<WorkerPool>(
      1, WorkerPool::Options{.threadName = "orvessa-agentlnk", .timeSlice = timeSlice});
}

}  // namespace orvessa
