#pragma once

#include <chrono>
#include <string>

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
  struct Options {
    // As `top` and debuggers show the threads (at most 15 bytes on Linux).
    std::string threadName = "orvessa-worker";
    // How long a thread of the pool may run before a waking thread can take its core, where the
    // kernel takes a slice per thread (Linux 6.12 and later); zero: the system's. A thread that
    // wakes for a little work, such as a frame off a socket, and is given a short slice runs at
    // once on a busy computer instead of waiting out a whole default slice of a thread that
    // decodes or compiles.
    std::chrono::microseconds timeSlice{0};
  };

  explicit WorkerPool(unsigned threadCount);
  WorkerPool(unsigned threadCount, Options options);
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
