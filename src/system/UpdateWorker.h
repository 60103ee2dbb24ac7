#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvessa {

// The update's own thread, "orvessa.update": queries, downloads, unpacking, verification and the
// package manager block for seconds to minutes, so they run here, one at a time, and never on
// the main queue or the worker pool that runs the links. Destroying the worker asks the running
// task to stop (`isStopping`) and joins the thread; tasks not started are dropped.
class UpdateWorker {
 public:
  UpdateWorker();
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  void post(std::function<void()> task);
  // A long task checks this and gives up when set.
  bool isStopping() const { return stopping_.load(); }

 private:
  void run();

  std::mutex lock_;  // guards tasks_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace orvessa
