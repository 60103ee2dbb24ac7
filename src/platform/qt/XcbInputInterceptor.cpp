/*
 * Blocks keyboard and pointer input on X11 while installed. install takes the grab on Qt's xcb
 * connection and root window, then registers Impl as a native event filter. From then on, each xcb
 * event Qt reads is translated and either passed on or swallowed according to dispositionFor. Impl
 * holds the state that the filter, the repeating timer and posted tasks share. Those tasks reach
 * it through a weak pointer, so one that runs after destruction does nothing. A lost grab is taken
 * again on every timer tick, and sooner when an ungrab focus event or a disposition asks for it.
 * uninstall undoes install in reverse.
 */
#include "platform/qt/XcbInputInterceptor.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <cstdlib>
#include <optional>
#include <string>

#include "control/DiagLog.h"
#include "platform/qt/XcbEventTranslator.h"
#include "platform/qt/XcbInputGrab.h"
#include "platform/qt/XcbKeyboardFacts.h"
#include "platform/qt/XkbServerKeys.h"
#include "runtime/TimerHandle.h"

namespace orvessa {
namespace {

// This does no platform check of its own; isAvailable checks the platform name before install uses
// the connection.
xcb_connection_t* qtConnection() {
  if (qGuiApp == nullptr) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The root window of the screen Qt opened: the one DISPLAY names (":0.1" is screen 1).
xcb_window_t rootWindowOf(xcb_connection_t* connection) {
  // When xcb_parse_display fails (it returns 0), screen 0 is used. The host string it allocates is
  // freed either way.
  int screenNumber = 0;
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(nullptr, &host, &display, &screenNumber) == 0) screenNumber = 0;
  std::free(host);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // Example: ":0.1" gives screenNumber 1 and one step. The rem > 1 test stops at the last screen,
  // so a number past the count picks the last root.
  for (int i = 0; i < screenNumber && screens.rem > 1; ++i) xcb_screen_next(&screens);
  return screens.data->root;
}

// The answer is cached by xcb after the first call. Without XInput, the translator ignores every
// generic event.
std::optional<std::uint8_t> inputExtensionOpcode(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
  if (extension == nullptr || extension->present == 0) return std::nullopt;
  return extension->major_opcode;
}

}  // namespace

struct XcbInputInterceptor::Impl final : QAbstractNativeEventFilter {
  Impl(InputInterceptor& owner, std::shared_ptr<SerialQueue> mainQueue)
      : owner(owner), mainQueue(std::move(mainQueue)) {}

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override;
  void reassert();
  void reassertSoon();

  InputInterceptor& owner;
  std::shared_ptr<SerialQueue> mainQueue;
  // This is set by the constructor right after make_shared; a constructor cannot make a weak
  // pointer to itself.
  std::weak_ptr<Impl> self;
  std::optional<XcbInputGrab> grab;
  std::optional<XcbEventTranslator> translator;
  XkbServerKeys serverKeys;
  TimerHandle reassertTimer;
  bool installed = false;
  // False from a failed re-assert until one succeeds, so each loss is logged once.
  bool grabHeld = false;
  // This collapses any number of reassertSoon calls before the queue runs into one posted
  // reassert.
  bool reassertPosted = false;
  std::string installFailure;
};

bool XcbInputInterceptor::Impl::nativeEventFilter(const QByteArray& eventType, void* message,
                                                  qintptr*) {
  // Returning true stops Qt from handling the event; false lets Qt handle it as usual. Events that
  // are not xcb events, and every event while not installed, go through untouched.
  if (!installed || eventType != "xcb_generic_event_t") return false;
  if (XcbEventTranslator::tellsOfUngrab(message)) {
    reassertSoon();
    return false;  // Qt keeps track of its windows' focus with these
  }
  // Taking the grab sends our focused window a focus-out, which Qt reads as the program losing
  // activation. It loses nothing: the X focus stays, and with owner events its keys still come.
  if (XcbEventTranslator::tellsOfGrab(message)) return true;
  // translator is set whenever installed is true, so it is never empty here.
  const std::optional<InputEvent> input = translator->translate(message);
  if (!input) return false;
  switch (dispositionFor(*input)) {
    case EventDisposition::pass:
      return false;
    case EventDisposition::swallow:
      return true;
    case EventDisposition::swallowAndRequestUnlock:
      // After this filter has returned: the controller answers by uninstalling.
      if (owner.onEmergencyUnlockRequested) mainQueue->post(owner.onEmergencyUnlockRequested);
      return true;
    case EventDisposition::reenableAndSwallow:
      reassertSoon();
      return true;
  }
  return false;
}

void XcbInputInterceptor::Impl::reassertSoon() {
  if (reassertPosted) return;
  reassertPosted = true;
  mainQueue->post([weak = self] {
    if (auto impl = weak.lock()) impl->reassert();
  });
}

void XcbInputInterceptor::Impl::reassert() {
  // The flag is cleared before anything else, so an ungrab seen later posts a fresh reassert.
  reassertPosted = false;
  if (!installed) return;
  const std::optional<std::string> failure = grab->retake();
  // Only changes are logged. Example: held, then three failed ticks, then a success gives one loss
  // line and one recovery line.
  if (failure && grabHeld) {
    DiagLog::log("鎖定的輸入獨佔被其他程式取得，每秒重試: " + *failure);
  } else if (!failure && !grabHeld) {
    DiagLog::log("鎖定的輸入獨佔已取回");
  }
  grabHeld = !failure;
}

XcbInputInterceptor::XcbInputInterceptor(std::shared_ptr<SerialQueue> mainQueue)
    : impl_(std::make_shared<Impl>(*this, std::move(mainQueue))) {
  // The weak self is what the posted reasserts and the timer use, so neither keeps Impl alive.
  impl_->self = impl_;
}

// Uninstalling here means the grab, the filter and the timer do not outlive the interceptor.
XcbInputInterceptor::~XcbInputInterceptor() { uninstall(); }

bool XcbInputInterceptor::isAvailable() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return false;
  xcb_connection_t* connection = qtConnection();
  return connection != nullptr && xcb_connection_has_error(connection) == 0;
}

bool XcbInputInterceptor::install() {
  Impl& impl = *impl_;
  // A second install while installed returns true without grabbing again.
  if (impl.installed) return true;
  if (!isAvailable()) {
    impl.installFailure = "not an X11 session";
    return false;
  }
  xcb_connection_t* connection = qtConnection();
  XcbInputGrab grab(connection, rootWindowOf(connection));
  // take has already given back any half grab, so nothing needs undoing on this path.
  if (auto failure = grab.take(grabAttempts, grabRetryInterval)) {
    impl.installFailure = *failure;
    return false;
  }
  impl.installFailure.clear();

  const XcbKeyboardFacts keyboard = XcbKeyboardFacts::read(connection);
  // A keymap without that key still installs; only the log tells of it.
  if (!keyboard.uPositionKeycode) {
    DiagLog::log(std::string("鍵盤配置中沒有 U 位置的按鍵（") + XcbKeyboardFacts::uPositionKeyName +
                 "），鎖定時無法以 " + hotkeyLabel + " 緊急解鎖");
  }
  impl.grab = grab;
  impl.translator.emplace(keyboard, inputExtensionOpcode(connection));
  impl.installed = true;
  impl.grabHeld = true;
  // The filter is added only after the translator is set and installed is true, because the filter
  // reads both.
  QCoreApplication::instance()->installNativeEventFilter(&impl);
  // Failing to disable these keys does not fail the install; the grab is already held.
  if (auto failure = impl.serverKeys.disable()) {
    DiagLog::log("無法停用 X 伺服器自行處理的按鍵（Ctrl+Alt+F1…F12 切換終端、Ctrl+Alt+Backspace"
                 " 結束伺服器），鎖定照常生效: " + *failure);
  }
  impl.reassertTimer = impl.mainQueue->postRepeating(reassertInterval, [weak = impl.self] {
    if (auto self = weak.lock()) self->reassert();
  });
  return true;
}

void XcbInputInterceptor::uninstall() {
  Impl& impl = *impl_;
  if (!impl.installed) return;
  // installed is cleared first, so a reassert already posted, or a filter call, finds it false and
  // does nothing.
  impl.installed = false;
  impl.reassertTimer.cancel();
  // uninstall can run from the destructor after the application object is gone; then there is no
  // filter list left to remove from.
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(&impl);
  }
  impl.grab->release();
  if (auto failure = impl.serverKeys.restore()) {
    DiagLog::log("無法還原 X 伺服器自行處理的按鍵（鍵盤選項）: " + *failure);
  }
}

bool XcbInputInterceptor::isActive() const { return impl_->installed; }

// This is empty after a successful install and before any install attempt.
std::string XcbInputInterceptor::installFailureReason() const { return impl_->installFailure; }

}  // namespace orvessa
