#include "game/frame_loop_tasks_maths/matrix_stack.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "guest/memory.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

using Words = std::vector<uint32_t>;

// Identity matrix with the given unit on the diagonal, as words.
Words identity_words(float unit) {
    Words w(16, 0);
    for (int d = 0; d < 4; d++) w[5 * d] = f32_bits(unit);
    return w;
}

Words matrix_words(uint32_t address) { return get_u32s(address, 16); }

// A matrix of distinct values (some of them NaN and denormal bit patterns, so
// a copy that goes through float arithmetic would show).
Words pattern(uint32_t tag) {
    Words w(16);
    for (uint32_t i = 0; i < 16; i++) w[i] = f32_bits(static_cast<float>(tag * 100 + i));
    w[3] = 0x7FA00001u ^ tag;  // signalling NaN
    w[7] = 0x00000003u + tag;  // denormal
    return w;
}

uint32_t stack_pointer() { return guest::ld32(kMatrixStackPointer); }

class MatrixStackTest : public ::testing::Test {
protected:
    GameHarness h;

    void SetUp() override {
        maths_test::plant_maths_constants();
        // Stale contents in the records and the stack words.
        fill_random(kBaseMatrix, kMatrixStackEnd + 0x40 - kBaseMatrix, 7);
        fill_random(kMatrixStackBase, 12, 8);
        ResetMatrixStackReports();
    }

    static constexpr std::initializer_list<Reg> kChanged = {Reg::EAX, Reg::ECX, Reg::XMM0,
                                                             Reg::XMM1, Reg::XMM2, Reg::XMM3};

    void reset() {
        GameCall call(ResetMatrixStack);
        call.may_change(kChanged)
            .may_write(kBaseMatrix, 64)
            .may_write(kCurrentMatrix, 64)
            .may_write(kMatrixStackBase, 12);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, kBaseMatrix);
        EXPECT_EQ(call.after().ecx, kCurrentMatrix);
    }

    // PushMatrix(argument); the full push contract. Returns the call.
    GameCall push(uint32_t argument) {
        GameCall call(PushMatrix);
        call.stack_arg(argument)
            .callee_pops(4)
            .may_change(kChanged)
            .may_write(kCurrentMatrix, 64)
            .may_write(kMatrixStack, kMatrixStackEnd - kMatrixStack)
            .may_write(kMatrixStackPointer, 4);
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, argument);
        EXPECT_EQ(call.after().ecx, stack_pointer());
        return call;
    }

    GameCall pop(uint32_t count) {
        GameCall call(PopMatrix);
        call.reg(Reg::EAX, count)
            .may_change(kChanged)
            .may_write(kCurrentMatrix, 64)
            .may_write(kMatrixStackPointer, 4);
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, call.after().ecx);
        return call;
    }
};

TEST_F(MatrixStackTest, ResetMakesBothMatricesIdentityAndEmptiesTheStack) {
    reset();
    EXPECT_EQ(matrix_words(kBaseMatrix), identity_words(1.0f));
    EXPECT_EQ(matrix_words(kCurrentMatrix), identity_words(1.0f));
    EXPECT_EQ(stack_pointer(), 0x9504c0u);
    EXPECT_EQ(guest::ld32(kMatrixStackBase), 0x9504c0u);
    EXPECT_EQ(guest::ld32(kMatrixStackLimit), 0x9502c0u);
}

TEST_F(MatrixStackTest, ResetReadsTheUnitFromTheGameImage) {
    plant_f32(kUnitConstant, 2.5f);
    reset();
    EXPECT_EQ(matrix_words(kBaseMatrix), identity_words(2.5f));
    EXPECT_EQ(matrix_words(kCurrentMatrix), identity_words(2.5f));
}

TEST_F(MatrixStackTest, PushZeroThenPopRestoresCurrentAndDepth) {
    reset();
    put_u32s(kCurrentMatrix, pattern(1));
    push(0);
    EXPECT_EQ(stack_pointer(), kMatrixStackEnd - 64);
    EXPECT_EQ(matrix_words(kMatrixStackEnd - 64), pattern(1));
    EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(1));
    put_u32s(kCurrentMatrix, pattern(2));  // the caller changes it meanwhile
    GameCall p = pop(1);
    EXPECT_EQ(p.after().eax, kMatrixStackEnd - 64);
    EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(1));
    EXPECT_EQ(stack_pointer(), kMatrixStackEnd);
}

TEST_F(MatrixStackTest, PushWithMatrixLoadsItAndSavesTheOldCurrent) {
    reset();
    constexpr uint32_t m = 0x200000;
    put_u32s(m, pattern(3));
    put_u32s(kCurrentMatrix, pattern(4));
    push(m);
    EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(3));
    EXPECT_EQ(matrix_words(stack_pointer()), pattern(4));
    EXPECT_EQ(matrix_words(m), pattern(3));
}

TEST_F(MatrixStackTest, PushOfCurrentMatrixItselfKeepsItAndPushesACopy) {
    reset();
    put_u32s(kCurrentMatrix, pattern(5));
    push(kCurrentMatrix);
    EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(5));
    EXPECT_EQ(matrix_words(stack_pointer()), pattern(5));
    EXPECT_EQ(stack_pointer(), kMatrixStackEnd - 64);
}

TEST_F(MatrixStackTest, PopWithCountLoadsTheNthEntryAndReleasesN) {
    for (uint32_t count : {2u, 3u}) {
        SCOPED_TRACE(count);
        reset();
        constexpr uint32_t m = 0x200000;
        put_u32s(m, pattern(9));
        for (uint32_t tag : {10u, 11u, 12u}) {  // A, B, C saved in that order
            put_u32s(kCurrentMatrix, pattern(tag));
            push(m);
        }
        GameCall p = pop(count);
        uint32_t loaded = count == 3 ? 10 : 11;
        EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(loaded));
        EXPECT_EQ(stack_pointer(), kMatrixStackEnd - 64 * (3 - count));
        EXPECT_EQ(p.after().eax, kMatrixStackEnd - 64 * (4 - count));
    }
}

TEST_F(MatrixStackTest, PopCountOfOneOrLessPopsExactlyOne) {
    for (int32_t count : {1, 0, -1, INT_MIN}) {
        SCOPED_TRACE(count);
        reset();
        put_u32s(kCurrentMatrix, pattern(20));
        push(0);
        put_u32s(kCurrentMatrix, pattern(21));
        push(0);
        put_u32s(kCurrentMatrix, pattern(22));
        pop(static_cast<uint32_t>(count));
        EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(21));
        EXPECT_EQ(stack_pointer(), kMatrixStackEnd - 64);
    }
}

TEST_F(MatrixStackTest, PushBaseMatrixSavesCurrentAndLoadsBase) {
    reset();
    put_u32s(kBaseMatrix, pattern(30));  // a camera-facing frame, say
    put_u32s(kCurrentMatrix, pattern(31));
    GameCall call(PushBaseMatrix);
    call.may_change(kChanged)
        .may_write(kCurrentMatrix, 64)
        .may_write(kMatrixStack, kMatrixStackEnd - kMatrixStack)
        .may_write(kMatrixStackPointer, 4);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, kBaseMatrix);
    EXPECT_EQ(call.after().ecx, kMatrixStackEnd - 64);
    EXPECT_EQ(stack_pointer(), kMatrixStackEnd - 64);
    EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(30));
    EXPECT_EQ(matrix_words(kMatrixStackEnd - 64), pattern(31));
}

// Eight pushes fill the stack; a ninth is refused and reported once, writing
// nothing outside CurrentMatrix (which still receives the argument). Pops then
// unwind the eight saved entries, and a pop of the empty stack is refused and
// reported once.
TEST_F(MatrixStackTest, NinthPushAndPopOfEmptyStackAreReportedAndHarmless) {
    reset();
    constexpr uint32_t m = 0x200000;
    put_u32s(m, pattern(40));
    for (uint32_t k = 0; k < 8; k++) {
        put_u32s(kCurrentMatrix, pattern(50 + k));
        push(m);
    }
    EXPECT_EQ(stack_pointer(), kMatrixStack);
    Words below = get_u32s(kMatrixStack - 0x200, 0x80);

    put_u32s(kCurrentMatrix, pattern(60));
    for (int attempt = 0; attempt < 2; attempt++) {
        ::testing::internal::CaptureStderr();
        GameCall call(PushMatrix);
        call.stack_arg(m).callee_pops(4).may_change(kChanged).may_write(kCurrentMatrix, 64);
        EXPECT_TRUE(call.run());
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(call.after().ecx, kMatrixStack);
        EXPECT_EQ(call.after().eax, m);
        if (attempt == 0)
            EXPECT_EQ(log,
                      "[MATHS] matrix stack overflow: push at MatrixStackPointer 0x009502C0 ignored (8 entries at "
                      "most)\n");
        else
            EXPECT_EQ(log, "");
    }
    EXPECT_EQ(stack_pointer(), kMatrixStack);
    EXPECT_EQ(get_u32s(kMatrixStack - 0x200, 0x80), below);
    EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(40));

    for (uint32_t k = 8; k-- > 0;) {
        pop(1);
        EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(50 + k));
    }
    EXPECT_EQ(stack_pointer(), kMatrixStackEnd);

    for (int attempt = 0; attempt < 2; attempt++) {
        ::testing::internal::CaptureStderr();
        GameCall call(PopMatrix);
        call.reg(Reg::EAX, 1).may_change(kChanged);  // writes nothing at all
        EXPECT_TRUE(call.run());
        std::string log = ::testing::internal::GetCapturedStderr();
        if (attempt == 0)
            EXPECT_EQ(log, "[MATHS] matrix stack underflow: pop of 1 entries at MatrixStackPointer 0x009504C0 ignored\n");
        else
            EXPECT_EQ(log, "");
    }
    EXPECT_EQ(stack_pointer(), kMatrixStackEnd);
    EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(50));
}

TEST_F(MatrixStackTest, PopOfMoreEntriesThanHeldChangesNothing) {
    reset();
    put_u32s(kCurrentMatrix, pattern(70));
    push(0);
    push(0);
    put_u32s(kCurrentMatrix, pattern(71));
    ::testing::internal::CaptureStderr();
    GameCall call(PopMatrix);
    call.reg(Reg::EAX, 3).may_change(kChanged);
    EXPECT_TRUE(call.run());
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stack_pointer(), kMatrixStackEnd - 128);
    EXPECT_EQ(matrix_words(kCurrentMatrix), pattern(71));
}

// Before the first reset the pointer holds whatever the image left there; a
// push through a pointer outside the storage must not write through it.
TEST_F(MatrixStackTest, PushThroughAPointerOutsideTheStackWritesNothing) {
    for (uint32_t pointer : {0u, 0x950180u, 0x9504c0u + 64, 0x9502c0u + 32}) {
        SCOPED_TRACE(pointer);
        ResetMatrixStackReports();
        guest::st32(kMatrixStackPointer, pointer);
        ::testing::internal::CaptureStderr();
        GameCall call(PushBaseMatrix);
        call.may_change(kChanged).may_write(kCurrentMatrix, 64);
        EXPECT_TRUE(call.run());
        EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(stack_pointer(), pointer);
        EXPECT_EQ(call.after().ecx, pointer);
    }
}

}  // namespace
