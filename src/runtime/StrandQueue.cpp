/*
 * Each queue is an Asio strand, so one queue's tasks never overlap while other strands run on
 * other threads; timers go to AsioTimer on the same strand.
 */
#include "runtime/StrandQueue.h"

#include "runtime/AsioTimer.h"

namespace orvessa {

StrandQueue::StrandQueue(std::string label, boost::asio::io_context& context)
    : label_(std::move(label)), strand_(boost::asio::make_strand(context)) {}

void StrandQueue::post(Task task) { boost::asio::post(strand_, std::move(task)); }

TimerHandle StrandQueue::postAfter(Duration delay, Task task) {
  return detail::AsioTimer<Executor>::start(strand_, delay, false, std::move(task));
}

TimerHandle StrandQueue::postRepeating(Duration interval, Task task) {
  return detail::AsioTimer<Executor>::start(strand_, interval, true, std::move(task));
}

}  // namespace orvessa
