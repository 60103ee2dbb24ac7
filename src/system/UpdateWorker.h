#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace orvessa {

// The update's own thread, "orvessa.update": queries, downloads, unpacking, verification and the
// package manager block for seconds to minutes, so they run here, one at a time, and never on
// the main queue or the worker pool that runs the links.
//
// `stop` (or destroying the worker) asks the running task to give up (`isStopping`), drops the
// tasks not started, and waits for the thread to end. The queue lives in a state the thread
// shares, so a task that drops the last hold on the worker's owner (destroying the worker on its
// own thread) ends the thread cleanly instead of waiting for itself.
class UpdateWorker {
 public:
  UpdateWorker();
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  void post(std::function<void()> task);
  // A long task checks this and gives up when set. Any thread.
  bool isStopping() const;
  // Idempotent; from any thread but the worker's own, returns once the running task has ended.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace orvessa
