// The fatal stop for a GPU the renderers cannot use: the reason and the
// caller's detail reach the log, and the process ends with exit code 1
// (without a display, no message box is attempted).
#include <gtest/gtest.h>

#include "app/fatal.h"
#include "platform/env.h"

namespace {

TEST(FatalStopDeathTest, LogsTheDetailAndExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::env_set("DISPLAY", nullptr);
            platform::env_set("WAYLAND_DISPLAY", nullptr);
            ui_fatal_missing_vulkan13("No Vulkan device could be used.");
        },
        ::testing::ExitedWithCode(1),
        "^\\[D3D\\] Kestro Vandel Umbra needs a GPU and driver with Vulkan 1\\.3's dynamic rendering and "
        "synchronization2 .*:\n\nNo Vulkan device could be used\\.\n\nPlease update your graphics driver\\.");
}

}  // namespace
