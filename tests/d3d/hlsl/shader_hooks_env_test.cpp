// The built-in hooks read VLK_D3D_SHADOW_MODE once: a program of its own, so
// the first read is this test's.
#include <gtest/gtest.h>

#include "d3d/hlsl/shader_hooks.h"
#include "support/scoped_env.h"

namespace {

TEST(ShaderHooksEnvironment, ManualModeGivesTheManualFormEveryTime) {
    testing_support::ScopedEnv env{{"VLK_D3D_SHADOW_MODE", "manual"}};
    for (int stage = 0; stage < 4; ++stage)
        EXPECT_EQ(gpu::shader_hooks().ShadowCompare(stage), gpu::ShadowCompareText(stage, true));
    // Read once: a later change of the variable does not switch the form.
    platform::env_set("VLK_D3D_SHADOW_MODE", "other");
    EXPECT_EQ(gpu::shader_hooks().ShadowCompare(1), gpu::ShadowCompareText(1, true));
}

}  // namespace
