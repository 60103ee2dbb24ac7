/*
 * start puts the timer on the heap and returns a TimerHandle that shares its State; every later
 * touch of the Asio timer happens on the executor, through posted work. Each pending wait holds a
 * strong reference to the timer, so the timer lives until a wait ends without rearming. onCancel
 * keeps only a weak reference, so cancelling a timer that is already gone does nothing.
 */
#pragma once

// Internal to runtime/: one-shot and repeating timers on an Asio executor, shared by the strand
// queues and the headless main loop. Nothing outside runtime/ includes this header.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "runtime/SerialQueue.h"

namespace orvessa::detail {

template <typename Executor>
class AsioTimer : public std::enable_shared_from_this<AsioTimer<Executor>> {
 public:
  AsioTimer(Executor executor, SerialQueue::Duration interval, bool repeats, SerialQueue::Task task)
      : executor_(executor),
        timer_(executor),
        interval_(interval),
        repeats_(repeats),
        task_(std::move(task)),
        state_(std::make_shared<TimerHandle::State>()) {}

  static TimerHandle start(Executor executor, SerialQueue::Duration interval, bool repeats,
                           SerialQueue::Task task) {
    auto timer = std::make_shared<AsioTimer>(executor, interval, repeats, std::move(task));
    std::weak_ptr<AsioTimer> weak = timer;
    {
      std::lock_guard guard(timer->state_->lock);
      timer->state_->onCancel = [weak, executor] {
        boost::asio::post(executor, [weak] {
          if (auto alive = weak.lock()) alive->timer_.cancel();
        });
      };
    }
    TimerHandle handle(timer->state_);
    // The first expiry is set on the executor too; this posted handler's copy keeps the timer
    // alive until its first wait is armed.
    boost::asio::post(executor, [timer] {
      timer->timer_.expires_after(timer->interval_);
      timer->arm();
    });
    return handle;
  }

 private:
  void arm() {
    timer_.async_wait(boost::asio::bind_executor(
        executor_, [self = this->shared_from_this()](const boost::system::error_code& error) {
          self->fired(error);
        }));
  }

  void fired(const boost::system::error_code& error) {
    if (error || state_->cancelled.load()) return;
    if (repeats_) {
      task_();
      if (state_->cancelled.load()) return;
      // The next expiry counts from the previous one, not from now. With 100 ms, a tick handled at
      // 130 ms schedules the next at 200 ms, so lateness does not build up.
      timer_.expires_at(timer_.expiry() + interval_);
      arm();
    } else {
      state_->cancelled.store(true);  // a fired one-shot timer is spent
      auto task = std::move(task_);
      task();
    }
  }

  Executor executor_;
  boost::asio::steady_timer timer_;
  SerialQueue::Duration interval_;
  bool repeats_;
  SerialQueue::Task task_;
  std::shared_ptr<TimerHandle::State> state_;
};

}  // namespace orvessa::detail
