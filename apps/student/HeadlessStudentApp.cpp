#include "student/HeadlessStudentApp.h"

#include <csignal>
#include <cstdio>

#include "control/DiagLog.h"
#include "guard/QuitGuard.h"
#include "node/CommandListener.h"
#include "platform/headless/HeadlessAlertPresenter.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "presentation/DisplayLayer.h"
#include "presentation/VideoImage.h"
#include "runtime/HeadlessMainLoop.h"
#include "student/AgentSocket.h"
#include "student/StudentComposition.h"

namespace orvessa {
namespace {

// Where a window would show the broadcast: headless, the first picture of each stream is noted
// in the diagnostic log, so a technician (or a test) can see that pictures arrive.
class LoggingDisplayLayer final : public DisplayLayer {
 public:
  void setContents(VideoImageRef image) override {
    if (!image) {
      showing_ = false;
      return;
    }
    if (showing_) return;
    showing_ = true;
    DiagLog::log("Headless display: broadcast picture " + std::to_string(image->width()) + "x" +
                 std::to_string(image->height()) + " shown");
  }

 private:
  bool showing_ = false;
};

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

struct HeadlessStudentApp::Parts {
  explicit Parts(std::vector<std::string> arguments)
      : arguments(arguments), composition(std::move(arguments), mainLoop, alerts) {}

  std::vector<std::string> arguments;
  std::shared_ptr<HeadlessMainLoop> mainLoop = std::make_shared<HeadlessMainLoop>();
  HeadlessAlertPresenter alerts;
  // A headless node has no screen, so a lock covers nothing (the lock says so on the terminal, in
  // the log and to the teacher); it keeps, persists and restores the lock state like any.
  HeadlessWindowSystem windowSystem{{}};
  HeadlessInputInterceptor interceptor{mainLoop};
  StudentComposition composition;
};

HeadlessStudentApp::HeadlessStudentApp(std::vector<std::string> arguments)
    : parts_(std::make_unique<Parts>(std::move(arguments))) {}

HeadlessStudentApp::~HeadlessStudentApp() = default;

int HeadlessStudentApp::run() {
  Parts& parts = *parts_;
  parts.composition.start(
      {parts.windowSystem, parts.interceptor, std::make_shared<LoggingDisplayLayer>(), "headless"},
      [&parts](CommandListener& listener) {
        AgentSocket::tellIfUnguarded(listener, parts.arguments);
        // Headless, every on-screen line also goes to standard output at once.
        for (const auto& line : listener.log().lines()) printLine(line);
        listener.log().onChange = [](const std::string& line, bool cleared) {
          if (!cleared) printLine(line);
        };
      });

  parts.mainLoop->onSignals({SIGINT, SIGTERM}, [&parts](int signal) {
    // The service manager's stop (or Ctrl-C in a terminal) is not a user's quit: it passes.
    parts.composition.quitGuard().systemIsShuttingDown(QuitOrigin::serviceStop);
    DiagLog::log(std::string("orvessa-student stopping on ") +
                 (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    parts.mainLoop->stop();
  });
  parts.mainLoop->run();
  parts.composition.finish();
  return 0;
}

}  // namespace orvessa
