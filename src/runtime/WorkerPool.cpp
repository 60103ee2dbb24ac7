#include "runtime/WorkerPool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/StrandQueue.h"
#include "runtime/SystemClock.h"

namespace orvessa {

struct WorkerPool::Impl {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::vector<std::thread> threads;
};

namespace {

// The calling thread's time slice, asked of the kernel with sched_setattr, which glibc does not
// wrap. Where the kernel takes no slice for a normal thread it ignores the value or refuses it;
// either way the thread runs with the system's slice, as any other.
void askTimeSlice(std::chrono::microseconds slice) {
#if defined(__linux__) && defined(SYS_sched_setattr)
  struct {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  } attributes{};
  attributes.size = sizeof attributes;
  attributes.policy = SCHED_OTHER;
  attributes.nice = ::getpriority(PRIO_PROCESS, 0);
  attributes.runtime = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count());
  ::syscall(SYS_sched_setattr, 0, &attributes, 0);
#else
  (void)slice;
#endif
}

}  // namespace

WorkerPool::WorkerPool(unsigned threadCount) : WorkerPool(threadCount, Options{}) {}

WorkerPool::WorkerPool(unsigned threadCount, Options options) : impl_(std::make_unique<Impl>()) {
  threadCount = std::max(1u, threadCount);
  for (unsigned i = 0; i < threadCount; ++i) {
    impl_->threads.emplace_back([this, options] {
      pthread_setname_np(pthread_self(), options.threadName.substr(0, 15).c_str());
      if (options.timeSlice.count() > 0) askTimeSlice(options.timeSlice);
      impl_->context.run();
    });
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

WorkerPool& WorkerPool::shared() {
  // Enough threads that a queue blocked on disk or a socket never starves the others.
  static WorkerPool* pool = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

std::shared_ptr<SerialQueue> WorkerPool::makeQueue(std::string label) {
  return makeStrandQueue(std::move(label));
}

std::shared_ptr<StrandQueue> WorkerPool::makeStrandQueue(std::string label) {
  return std::make_shared<StrandQueue>(std::move(label), impl_->context);
}

const Clock& WorkerPool::clock() const { return SystemClock::shared(); }

void WorkerPool::postConcurrent(SerialQueue::Task task) {
  boost::asio::post(impl_->context, std::move(task));
}

boost::asio::io_context& WorkerPool::ioContext() { return impl_->context; }

void WorkerPool::shutdown() {
  impl_->work.reset();
  impl_->context.stop();
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
  impl_->threads.clear();
}

}  // namespace orvessa
