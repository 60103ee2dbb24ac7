/*
 * Runs a single-threaded Asio io_context as the headless main loop. The work guard keeps run()
 * from returning when the queue is empty, so only stop() ends it. run() records its thread so
 * isCurrent() can tell when it is called from work already on the loop. Posted tasks, timers via
 * AsioTimer, descriptor readiness and signal delivery all run as handlers on that one thread.
 */
#include "runtime/HeadlessMainLoop.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <thread>

#include "runtime/AsioTimer.h"

namespace orvessa {

using Executor = boost::asio::io_context::executor_type;

struct HeadlessMainLoop::Impl {
  std::string label{"main"};
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<Executor> work{context.get_executor()};
  std::atomic<std::thread::id> runningThread{};
  std::unique_ptr<boost::asio::signal_set> signals;
  std::function<void(int)> signalHandler;
};

HeadlessMainLoop::HeadlessMainLoop() : impl_(std::make_unique<Impl>()) {}

HeadlessMainLoop::~HeadlessMainLoop() = default;

const std::string& HeadlessMainLoop::label() const { return impl_->label; }

void HeadlessMainLoop::post(Task task) { boost::asio::post(impl_->context, std::move(task)); }

TimerHandle HeadlessMainLoop::postAfter(Duration delay, Task task) {
  return detail::AsioTimer<Executor>::start(impl_->context.get_executor(), delay, false,
                                            std::move(task));
}

TimerHandle HeadlessMainLoop::postRepeating(Duration interval, Task task) {
  return detail::AsioTimer<Executor>::start(impl_->context.get_executor(), interval, true,
                                            std::move(task));
}

bool HeadlessMainLoop::isCurrent() const {
  return impl_->runningThread.load() == std::this_thread::get_id();
}

void HeadlessMainLoop::run() {
  impl_->runningThread = std::this_thread::get_id();
  // restart lets run() be called again after an earlier stop().
  impl_->context.restart();
  impl_->context.run();
  impl_->runningThread = std::thread::id{};
}

void HeadlessMainLoop::stop() { impl_->context.stop(); }

std::error_code HeadlessMainLoop::whenReadable(int descriptor, Task onReadable) {
  using boost::asio::posix::stream_descriptor;
  // The pending wait keeps the stream (and so the descriptor) alive; either the wait's end or
  // the io_context's destruction releases both.
  auto stream = std::make_shared<stream_descriptor>(impl_->context);
  boost::system::error_code error;
  // Whatever happens, the caller no longer owns the descriptor: it is closed here when assign
  // fails. Readiness is reported once; watching again needs another call with a new descriptor.
  stream->assign(descriptor, error);
  if (error) {
    ::close(descriptor);
    return error;
  }
  auto onWaitEnd = [stream, task = std::move(onReadable)](const boost::system::error_code& ended) {
    // A cancelled or failed wait runs nothing.
    if (!ended) task();
  };
  stream->async_wait(stream_descriptor::wait_read, std::move(onWaitEnd));
  return {};
}

void HeadlessMainLoop::onSignals(std::initializer_list<int> signals,
                                 std::function<void(int)> handler) {
  // A second call replaces the earlier set; that set's pending wait then ends with an error and
  // stops rearming.
  impl_->signals = std::make_unique<boost::asio::signal_set>(impl_->context);
  for (int signal : signals) impl_->signals->add(signal);
  impl_->signalHandler = std::move(handler);
  armSignalWait(*impl_);
}

void HeadlessMainLoop::armSignalWait(Impl& impl) {
  // The handler captures Impl by reference and rearms itself after each signal, so it relies on
  // Impl outliving the signal set, which Impl owns.
  impl.signals->async_wait([&impl](const boost::system::error_code& error, int signal) {
    if (error) return;
    impl.signalHandler(signal);
    armSignalWait(impl);
  });
}

}  // namespace orvessa
