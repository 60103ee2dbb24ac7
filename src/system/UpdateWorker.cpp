/*
 * Runs posted tasks one after another on a single named thread. post appends to the deque under
 * the lock and wakes the thread; run takes one task and calls it outside the lock; stop sets the
 * flag, drops queued tasks, then joins the thread, or detaches it when called from the thread
 * itself.
 */
#include "system/UpdateWorker.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace orvessa {

struct UpdateWorker::State {
  std::mutex lock;  // guards tasks
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::atomic<bool> stopping{false};

  void run() {
    pthread_setname_np(pthread_self(), "orvessa.update");
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return stopping || !tasks.empty(); });
        // Once stopping is set, the loop returns without running the tasks still queued.
        if (stopping) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

UpdateWorker::UpdateWorker() : state_(std::make_shared<State>()) {
  // The thread holds its own share of the state, so the queue and lock outlive the worker when
  // stop detaches it from inside a task.
  thread_ = std::thread([state = state_] { state->run(); });
}

UpdateWorker::~UpdateWorker() { stop(); }

void UpdateWorker::stop() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    state_->tasks.clear();
  }
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last task let go of this worker's owner: the thread ends by itself after it.
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool UpdateWorker::isStopping() const { return state_->stopping.load(); }

void UpdateWorker::post(std::function<void()> task) {
  {
    std::lock_guard guard(state_->lock);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

}  // namespace orvessa
