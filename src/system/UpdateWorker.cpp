#include "system/UpdateWorker.h"

#include <pthread.h>

namespace orvessa {

UpdateWorker::UpdateWorker() : thread_([this] { run(); }) {}

UpdateWorker::~UpdateWorker() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void UpdateWorker::post(std::function<void()> task) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void UpdateWorker::run() {
  pthread_setname_np(pthread_self(), "orvessa.update");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace orvessa
