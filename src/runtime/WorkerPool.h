#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/QueueFactory.h"

namespace boost::asio {
class io_context;
}

namespace orvessa {

class StrandQueue;

// A few threads running one shared io_context. Each serial queue made here is a strand on it, so
// queues run concurrently with each other but each one's tasks run one at a time.
class WorkerPool final : public QueueFactory {
 public:
  explicit WorkerPool(unsigned threadCount);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool. It is never destroyed, so queues stay usable during static destruction.
  static WorkerPool& shared();

  std::shared_ptr<SerialQueue> makeQueue(std::string label) override;
  const Clock& clock() const override;
  // The same, typed for the network code that binds Asio objects to the queue's strand.
  std::shared_ptr<StrandQueue> makeStrandQueue(std::string label);

  // Runs `task` on any worker thread, concurrently with other work (a "global queue").
  void postConcurrent(SerialQueue::Task task);

  // For the network code that builds sockets on the same context.
  boost::asio::io_context& ioContext();

  // Stops and joins the threads; work still queued is dropped. Used by tests that own a pool.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa
