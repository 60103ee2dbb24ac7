// Where Qt does not run on X11 (its offscreen platform here; Wayland is the same case) no client
// can grab input: the X11 interceptor is unavailable and refuses to install, leaving nothing.

#include <gtest/gtest.h>

#include "platform/qt/QtMainLoop.h"
#include "platform/qt/XcbInputInterceptor.h"
#include "ui/StudioFixture.h"

using namespace orvessa;

TEST(XcbInputInterceptorOffscreenTest, RefusesToInstallWhereQtDoesNotRunOnX11) {
  test::offscreenApplication();
  XcbInputInterceptor interceptor(std::make_shared<QtMainLoop>());
  EXPECT_FALSE(XcbInputInterceptor::isAvailable());
  EXPECT_FALSE(interceptor.install());
  EXPECT_FALSE(interceptor.isActive());
  interceptor.uninstall();
  EXPECT_FALSE(interceptor.isActive());
}
