#include "game/frame_loop_tasks_maths/matrix_pool.h"

#include <gtest/gtest.h>

#include "guest/memory.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

class MatrixPoolTest : public ::testing::Test {
protected:
    GameHarness h;

    void SetUp() override {
        maths_test::plant_maths_constants();
        // Whatever earlier frames left in the pool.
        fill_random(kMatrixPool, kMatrixPoolCapacity * 64, 11);
    }
};

TEST_F(MatrixPoolTest, WithoutSourceHandsOutTheNextMatrixAsItIs) {
    guest::st32(kMatrixPoolCount, 5);
    auto stale = get_u32s(kMatrixPool + 5 * 64, 16);
    GameCall call(AllocPoolMatrix);
    call.reg(Reg::EAX, 0).may_change({Reg::EAX, Reg::EDX}).may_write(kMatrixPoolCount, 4);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, kMatrixPool + 5 * 64);
    EXPECT_EQ(call.after().edx, 6u);
    EXPECT_EQ(guest::ld32(kMatrixPoolCount), 6u);
    EXPECT_EQ(get_u32s(kMatrixPool + 5 * 64, 16), stale);
}

TEST_F(MatrixPoolTest, WithSourceHandsOutAnExactCopy) {
    constexpr uint32_t source = 0x300000;
    fill_random(source, 64, 12);
    guest::st32(source + 8, 0x7F800001);  // a signalling NaN stays as it is
    guest::st32(kMatrixPoolCount, 0);
    GameCall call(AllocPoolMatrix);
    call.reg(Reg::EAX, source)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_write(kMatrixPool, 64)
        .may_write(kMatrixPoolCount, 4);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, kMatrixPool);
    EXPECT_EQ(call.after().ecx, 0u);
    EXPECT_EQ(call.after().edx, 1u);
    EXPECT_EQ(get_u32s(kMatrixPool, 16), get_u32s(source, 16));
}

// The 2048th request gets the last matrix; the 2049th gets 0 and writes
// nothing, and so does every later one until the frame loop resets the count.
TEST_F(MatrixPoolTest, ExhaustedPoolReturnsZeroAndWritesNothing) {
    constexpr uint32_t source = 0x300000;
    fill_random(source, 64, 13);
    guest::st32(kMatrixPoolCount, 2047);
    GameCall last(AllocPoolMatrix);
    last.reg(Reg::EAX, source)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_write(0x9770c0, 64)
        .may_write(kMatrixPoolCount, 4);
    ASSERT_TRUE(last.run());
    EXPECT_EQ(last.after().eax, 0x9770c0u);
    EXPECT_EQ(guest::ld32(kMatrixPoolCount), 2048u);

    for (uint32_t count : {2048u, 2049u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        guest::st32(kMatrixPoolCount, count);
        for (uint32_t s : {source, 0u}) {
            GameCall call(AllocPoolMatrix);
            call.reg(Reg::EAX, s).may_change({Reg::EAX, Reg::EDX});  // no memory at all
            ASSERT_TRUE(call.run());
            EXPECT_EQ(call.after().eax, 0u);
            EXPECT_EQ(call.after().edx, count);
            EXPECT_EQ(guest::ld32(kMatrixPoolCount), count);
        }
    }
}

}  // namespace
