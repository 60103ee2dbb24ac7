// What `orvessa-teacher share` says when there is no X11 screen to share. The share itself is
// tried under Xvfb by tests/scripts/teacher_share_xvfb.sh.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "FakeStudent.h"
#include "teacher/TeacherTool.h"

namespace {

using namespace orvessa;
using namespace orvessa::test;

// Sets an environment variable (or removes it) for one test, and puts it back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TeacherShareTest, WithoutAnX11ScreenItSaysWhyAndTellsTheStudentsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> waylandDisplay;
    std::vector<std::string> options;
    const char* said;
  };
  const Case cases[] = {
      {"Wayland desktop", std::nullopt, "wayland-0", {},
       "this is a Wayland desktop: capturing its screen needs the desktop portal"},
      {"no display at all", std::nullopt, std::nullopt, {},
       "no X11 display to capture: DISPLAY is not set"},
      // A display name nothing listens on (a socket path under a folder that cannot exist).
      {"display that is not there", std::nullopt, std::nullopt,
       {"--display", "/nonexistent/orvessa-test/X:0"}, "cannot open the X11 display "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStudent student;
    ScopedEnvironment display("DISPLAY", c.display);
    ScopedEnvironment wayland("WAYLAND_DISPLAY", c.waylandDisplay);
    std::vector<std::string> arguments = {"orvessa-teacher", "share",
                                          "127.0.0.1:" + std::to_string(student.port())};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    std::ostringstream out, err;
    std::istringstream in;
    EXPECT_EQ(TeacherTool::main(arguments, out, err, in, "test"), TeacherTool::exitFailure);
    EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();
    EXPECT_TRUE(student.commands().empty());
  }
}

}  // namespace
