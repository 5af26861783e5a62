#include "game/render_utilities/fades.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "guest/memory.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kHead = 0x370000;
constexpr uint32_t kBase = 0x370004;
constexpr uint32_t kObject = 0x371000;
constexpr uint32_t kPoolBytes = kFadePoolCount * kFadeEntrySize;

uint32_t fade(uint32_t i) { return kFadePool + kFadeEntrySize * i; }

void plant_fade(uint32_t i, bool in_use, uint16_t duration, uint16_t remaining, float start, float end, uint32_t next) {
    const uint32_t e = fade(i);
    guest::st8(e + kFadeInUse, in_use ? 1 : 0);
    guest::st16(e + kFadeDuration, duration);
    guest::st16(e + kFadeRemaining, remaining);
    guest::stf(e + kFadeStart, start);
    guest::stf(e + kFadeEnd, end);
    guest::st32(e + kFadeNext, next);
}

class FadesTest : public ::testing::Test, public RenderFixture {
protected:
    GameCall& chain_call(GameCall& call) {
        return call.stack_arg(kHead).stack_arg(kBase).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
    }
};

TEST_F(FadesTest, InitClearsThePool) {
    fill_random(kFadePool, kPoolBytes, 11);
    GameCall call(InitFadePool);
    call.may_change({Reg::EAX, Reg::ECX}).may_write(kFadePool, kPoolBytes)
        .expect_written_u32(kFadeCount, {0}).expect_written_u32(kFadeCountdownOn, {1});
    ASSERT_TRUE(call.run());
    for (uint32_t i = 0; i < kFadePoolCount; ++i) {
        EXPECT_EQ(guest::ld16(fade(i)), 0u);
        EXPECT_EQ(guest::ld32(fade(i) + 4), 0u);
        EXPECT_EQ(guest::ld32(fade(i) + 16), 0u);
    }
}

// The countdown takes one frame off as many in-use entries as the count says,
// and stops at the pool's end when the count says more.
TEST_F(FadesTest, TickCountsInUseEntriesDown) {
    for (uint32_t i = 0; i < kFadePoolCount; ++i) plant_fade(i, false, 9, 3, 0, 0, 0);
    plant_fade(2, true, 9, 3, 0, 0, 0);
    plant_fade(5, true, 9, 0, 0, 0, 0);
    plant_fade(7, true, 9, 3, 0, 0, 0);
    for (uint32_t count : {2u, 1000u}) {
        SCOPED_TRACE(count);
        guest::st16(fade(2) + kFadeRemaining, 3);
        guest::st16(fade(7) + kFadeRemaining, 3);
        guest::st32(kFadeCount, count);
        guest::st32(kFadeCountdownOn, 1);
        GameCall call(TickFades);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_write(kFadePool, kPoolBytes);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(guest::ld16(fade(2) + kFadeRemaining), 2u);
        EXPECT_EQ(guest::ld16(fade(5) + kFadeRemaining), 0u);
        EXPECT_EQ(guest::ld16(fade(7) + kFadeRemaining), count == 2 ? 3u : 2u);
    }
    guest::st32(kFadeCountdownOn, 0);
    GameCall off(TickFades);
    off.may_change({Reg::EAX, Reg::ECX, Reg::EDX});
    ASSERT_TRUE(off.run());
}

// An empty chain gives the base and writes nothing; one entry halfway through
// a 1 -> 0 fade halves it.
TEST_F(FadesTest, EvaluateChains) {
    guest::stf(kBase, 0.8f);
    guest::st32(kHead, 0);
    GameCall empty(EvaluateFadeChain);
    chain_call(empty).x87_pushes(1);
    ASSERT_TRUE(empty.run());
    EXPECT_EQ(empty.st(0), static_cast<double>(0.8f));

    plant_fade(3, true, 10, 5, 1.0f, 0.0f, 0);
    guest::st32(kHead, fade(3));
    GameCall half(EvaluateFadeChain);
    chain_call(half).x87_pushes(1);
    ASSERT_TRUE(half.run());
    EXPECT_EQ(half.st(0), static_cast<double>(0.4f));
}

// Entries that have run out are folded into the base and leave the chain;
// the others stay.
TEST_F(FadesTest, RunOutEntriesAreFoldedAndFreed) {
    guest::stf(kBase, 2.0f);
    plant_fade(0, true, 4, 0, 1.0f, 0.5f, fade(1));    // run out: end value 0.5
    plant_fade(1, true, 4, 8, 0.25f, 1.0f, fade(2));   // more frames than the duration: start value
    plant_fade(2, false, 4, 2, 1.0f, 0.75f, 0);        // not in use: run out, value 0.5 + ... = 0.875
    guest::st32(kHead, fade(0));
    guest::st32(kFadeCount, 3);
    GameCall call(EvaluateFadeChain);
    chain_call(call).x87_pushes(1).may_write(kFadePool, kPoolBytes)
        .expect_written_u32(kHead, {fade(1)}).expect_written_u32(kFadeCount, {1})
        .expect_written_f32(kBase, {2.0f * 0.5f * 0.875f});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.st(0), static_cast<double>(2.0f * 0.5f * 0.25f * 0.875f));
    EXPECT_EQ(guest::ld32(fade(1) + kFadeNext), 0u);
    EXPECT_EQ(guest::ld8(fade(0) + kFadeInUse), 0u);

    // Baking folds the rest and empties the chain.
    GameCall bake(BakeFadeChain);
    chain_call(bake).may_write(kFadePool, kPoolBytes).expect_written_u32(kHead, {0})
        .expect_written_u32(kFadeCount, {0}).expect_written_f32(kBase, {2.0f * 0.5f * 0.875f * 0.25f});
    ASSERT_TRUE(bake.run());
    EXPECT_EQ(guest::ld8(fade(1) + kFadeInUse), 0u);
}

// The cyclic index wraps both ways; a modulus of 0 leaves it alone.
TEST_F(FadesTest, CyclicIndexStep) {
    struct Row {
        int32_t modulus, index, step, result;
    };
    const Row rows[] = {{8, 7, 1, 0}, {8, 0, -1, 7}, {8, 3, 2, 5}, {5, 4, 13, 2}, {0, 6, 1, 6}, {-1, INT_MIN, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.modulus);
        guest::st32(kObject + kCyclicModulus, static_cast<uint32_t>(row.modulus));
        guest::st32(kObject + kCyclicIndex, static_cast<uint32_t>(row.index));
        GameCall call(StepCyclicIndex);
        call.stack_arg(kObject).stack_arg(0xDEAD).stack_arg(static_cast<uint32_t>(row.step))
            .may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_write(kObject + kCyclicIndex, 4);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(guest::lds32(kObject + kCyclicIndex), row.result);
    }
}

// The eleven parameter steps: each moves its own field by step x 0.25 and
// holds it within [0, bound] (bound 1.0, or 4.0 for +224 and +232).
TEST_F(FadesTest, ParameterSteps) {
    struct Step {
        guest::GuestFn fn;
        uint32_t field;
        float bound;
    };
    const Step steps[] = {
        {StepFadeParameter, 224, 4.0f},          {StepFadeParameter_0x12ab30, 192, 1.0f},
        {StepFadeParameter_0x12ab80, 196, 1.0f}, {StepFadeParameter_0x12abd0, 200, 1.0f},
        {StepFadeParameter_0x12ac20, 204, 1.0f}, {StepFadeParameter_0x12ac70, 228, 1.0f},
        {StepFadeParameter_0x12acc0, 232, 4.0f}, {StepFadeParameter_0x12ad10, 208, 1.0f},
        {StepFadeParameter_0x12ad60, 212, 1.0f}, {StepFadeParameter_0x12adb0, 216, 1.0f},
        {StepFadeParameter_0x12ae00, 220, 1.0f},
    };
    struct Move {
        float from;
        int32_t step;
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.field);
        for (const Move& m : {Move{0.5f, 1}, Move{0.5f, -1}, Move{0.5f, 100}, Move{0.5f, -3}}) {
            const float want = std::min(std::max(0.5f + 0.25f * static_cast<float>(m.step), 0.0f), s.bound);
            guest::stf(kObject + s.field, m.from);
            GameCall call(s.fn);
            call.stack_arg(0xDEAD).stack_arg(kObject).stack_arg(static_cast<uint32_t>(m.step))
                .may_change({Reg::EAX, Reg::XMM0, Reg::XMM1}).expect_written_f32(kObject + s.field, {want});
            ASSERT_TRUE(call.run());
        }
    }
}

}  // namespace
