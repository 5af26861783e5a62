#include "game/frame_loop_tasks_maths/pack_color.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "guest/memory.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

constexpr uint32_t kColor = 0x100000;

// The real CPU's conversion as the C runtime performs it: rounding control
// set to truncate, fistp to a 64-bit integer, control word restored.
uint64_t cpu_ftol(double x) {
    int64_t r;
    uint16_t saved, chop;
    __asm__(
        "fnstcw %1\n\t"
        "movzwl %1, %%eax\n\t"
        "orl $0x0C00, %%eax\n\t"
        "movw %%ax, %2\n\t"
        "fldcw %2\n\t"
        "fldl %3\n\t"
        "fistpll %0\n\t"
        "fldcw %1\n\t"
        : "=m"(r), "=m"(saved), "=m"(chop)
        : "m"(x)
        : "eax");
    return static_cast<uint64_t>(r);
}

class PackColorTest : public ::testing::Test {
protected:
    void SetUp() override { maths_test::plant_maths_constants(); }
    GameHarness h;
};

TEST_F(PackColorTest, FtolTruncatesLikeTheCpu) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double x : {0.0, -0.0, 2.9, -2.9, 0.5, -0.5, 255.9, 256.0, -1.0, 2147483648.0, -2147483649.5,
                     4294967296.75, 9223372036854774784.0, -9223372036854775808.0, 9223372036854775808.0,
                     -9223372036854777856.0, 1e300, -1e300, inf, -inf, nan, 4.9e-324}) {
        SCOPED_TRACE(x);
        GameCall call(_ftol);
        call.x87_push(x).x87_pushes(-1).may_change({Reg::EAX, Reg::EDX});
        ASSERT_TRUE(call.run());
        uint64_t want = cpu_ftol(x);
        EXPECT_EQ(call.after().eax, static_cast<uint32_t>(want));
        EXPECT_EQ(call.after().edx, static_cast<uint32_t>(want >> 32));
    }
}

TEST_F(PackColorTest, PacksLowEightBitsOfEachTruncatedChannel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float r, g, b, a;
        uint32_t packed;
    };
    const Case cases[] = {
        {255, 128, 0, 255, 0xFFFF8000},
        {256, 0, 0, 255, 0xFF000000},
        {-1, 0, 0, 0, 0x00FF0000},
        {255.9f, 0.99f, -0.99f, 127.5f, 0x7FFF0000},
        {1, 2, 3, 511, 0xFF010203},  // alpha keeps its low 8 bits too
        {nan, 1e10f, -3e9f, 4, 0x04000000 | (uint32_t(int64_t(1e10f)) & 0xFF) << 8 | (uint32_t(int64_t(-3e9f)) & 0xFF)},
        {-0.0f, 300, 65.75f, -2, 0xFE002C41},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.r << " " << k.g << " " << k.b << " " << k.a);
        put_f32s(kColor, {k.r, k.g, k.b, k.a});
        GameCall call(PackColor);
        call.reg(Reg::ESI, kColor).x87_depth(1).may_change({Reg::EAX, Reg::EDX});
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, k.packed);
        // EDX: the high half of the last (blue) conversion.
        EXPECT_EQ(call.after().edx, static_cast<uint32_t>(cpu_ftol(k.b) >> 32));
    }
}

}  // namespace
