#include "runtime/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/AsioTimer.h"
#include "runtime/SystemClock.h"

namespace orvessa {
namespace {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

class StrandQueue final : public SerialQueue {
 public:
  StrandQueue(std::string label, boost::asio::io_context& context)
      : label_(std::move(label)), strand_(boost::asio::make_strand(context)) {}

  const std::string& label() const override { return label_; }

  void post(Task task) override { boost::asio::post(strand_, std::move(task)); }

  TimerHandle postAfter(Duration delay, Task task) override {
    return detail::AsioTimer<Strand>::start(strand_, delay, false, std::move(task));
  }

  TimerHandle postRepeating(Duration interval, Task task) override {
    return detail::AsioTimer<Strand>::start(strand_, interval, true, std::move(task));
  }

  bool isCurrent() const override { return strand_.running_in_this_thread(); }

 private:
  std::string label_;
  Strand strand_;
};

}  // namespace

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
  return std::make_shared<StrandQueue>(std::move(label), impl_->context);
}

const Clock& WorkerPool::clock() const { return SystemClock::shared(); }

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
