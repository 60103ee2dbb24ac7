#include "runtime/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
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

WorkerPool::WorkerPool(unsigned threadCount) : impl_(std::make_unique<Impl>()) {
  threadCount = std::max(1u, threadCount);
  for (unsigned i = 0; i < threadCount; ++i) {
    impl_->threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "orvessa-worker");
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
