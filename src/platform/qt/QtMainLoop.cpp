#include "platform/qt/QtMainLoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace orvessa {
namespace {

// The write end of the signal pipe; a signal handler may only touch plain data.
volatile int signalPipeWriteEnd = -1;

void forwardSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  if (signalPipeWriteEnd >= 0) (void)::write(signalPipeWriteEnd, &number, 1);
  errno = saved;
}

int toMilliseconds(SerialQueue::Duration duration) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, std::numeric_limits<int>::max()));
}

struct OwnedDescriptor {
  explicit OwnedDescriptor(int descriptor) : descriptor(descriptor) {}
  ~OwnedDescriptor() { ::close(descriptor); }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  int descriptor;
};

}  // namespace

struct QtMainLoop::Impl {
  std::string label{"main"};
  // Every task and timer belongs to this object of the main thread: what is posted from other
  // threads is delivered there through Qt's queued calls.
  QObject context;
  std::function<void(int)> signalHandler;
  int signalPipe[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> signalNotifier;

  ~Impl() {
    signalPipeWriteEnd = -1;
    for (int end : signalPipe) {
      if (end >= 0) ::close(end);
    }
  }
};

QtMainLoop::QtMainLoop() : impl_(std::make_shared<Impl>()) {}

QtMainLoop::~QtMainLoop() = default;

const std::string& QtMainLoop::label() const { return impl_->label; }

void QtMainLoop::post(Task task) {
  QMetaObject::invokeMethod(&impl_->context, std::move(task), Qt::QueuedConnection);
}

TimerHandle QtMainLoop::postAfter(Duration delay, Task task) {
  return startTimer(delay, false, std::move(task));
}

TimerHandle QtMainLoop::postRepeating(Duration interval, Task task) {
  return startTimer(interval, true, std::move(task));
}

TimerHandle QtMainLoop::startTimer(Duration delay, bool repeating, Task task) {
  auto state = std::make_shared<TimerHandle::State>();
  // A Qt timer lives on the thread that made it: it is made on the main thread, whoever asks.
  // The timer keeps its state: dropping the handle does not cancel it.
  post([impl = std::weak_ptr<Impl>(impl_), timerState = state, delay, repeating,
        task = std::move(task)]() mutable {
    auto self = impl.lock();
    if (!self || timerState->cancelled.load()) return;
    auto* timer = new QTimer(&self->context);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeating);
    QPointer<QTimer> guarded(timer);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, timerState, repeating, task = std::move(task)] {
                       if (timerState->cancelled.load()) {
                         timer->deleteLater();
                         return;
                       }
                       if (!repeating) {
                         timerState->cancelled.store(true);  // a fired one-shot timer is spent
                         timer->deleteLater();
                       }
                       task();
                     });
    {
      std::lock_guard guard(timerState->lock);
      // Cancelled from another thread: the timer is stopped on its own thread.
      timerState->onCancel = [impl, guarded] {
        if (auto self = impl.lock()) {
          QMetaObject::invokeMethod(
              &self->context,
              [guarded] {
                if (guarded) guarded->deleteLater();
              },
              Qt::QueuedConnection);
        }
      };
    }
    timer->start(toMilliseconds(delay));
  });
  return TimerHandle(state);
}

bool QtMainLoop::isCurrent() const {
  return QThread::currentThread() == impl_->context.thread();
}

void QtMainLoop::run() { QCoreApplication::exec(); }

void QtMainLoop::stop() {
  // Queued, so the task running now returns first, and a stop asked before the loop runs ends
  // it as soon as it starts.
  QMetaObject::invokeMethod(&impl_->context, [] { QCoreApplication::exit(0); },
                            Qt::QueuedConnection);
}

std::error_code QtMainLoop::whenReadable(int descriptor, Task onReadable) {
  if (descriptor < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, &impl_->context);
  if (!notifier->isValid()) {
    delete notifier;
    ::close(descriptor);
    return std::make_error_code(std::errc::invalid_argument);
  }
  // Closed with the last copy of the handler: after the task, or with the notifier when the
  // loop ends first.
  auto owned = std::make_shared<OwnedDescriptor>(descriptor);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [notifier, owned, task = std::move(onReadable)] {
                     notifier->setEnabled(false);
                     notifier->deleteLater();
                     task();
                   });
  return {};
}

void QtMainLoop::onSignals(std::initializer_list<int> signalNumbers, std::function<void(int)> handler) {
  Impl& impl = *impl_;
  impl.signalHandler = std::move(handler);
  if (impl.signalPipe[0] < 0) {
    if (::pipe2(impl.signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalPipeWriteEnd = impl.signalPipe[1];
    impl.signalNotifier = std::make_unique<QSocketNotifier>(impl.signalPipe[0],
                                                            QSocketNotifier::Read);
    QObject::connect(impl.signalNotifier.get(), &QSocketNotifier::activated, &impl.context,
                     [&impl] {
                       unsigned char number = 0;
                       while (::read(impl.signalPipe[0], &number, 1) == 1) {
                         if (impl.signalHandler) impl.signalHandler(number);
                       }
                     });
  }
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : signalNumbers) ::sigaction(signal, &action, nullptr);
}

}  // namespace orvessa
