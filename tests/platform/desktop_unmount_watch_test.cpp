#include "platform/desktop_unmount_watch.h"

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

// GIO's volume monitor lives on GLib's default main context, which one loop
// owns: a second watch is refused while the first runs it, and the first
// gives it back when it stops. (The requests themselves are heard in the
// eject end-to-end test, from gvfs over a real session bus.)
TEST(DesktopUnmountWatch, TakesGlibsDefaultContextOnlyWhenNoOtherLoopRunsIt) {
    auto first = DesktopUnmountWatch::start([](const std::filesystem::path&) {});
    ASSERT_TRUE(first) << first.error().message;
    auto second = DesktopUnmountWatch::start([](const std::filesystem::path&) {});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("default context"), std::string::npos) << second.error().message;
    first->reset();
    auto again = DesktopUnmountWatch::start([](const std::filesystem::path&) {});
    EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace vantrel::platform
