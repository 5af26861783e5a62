// The C runtime's random numbers, allocation operators, floor, arc cosine and
// sort.
#include "game/frame_loop_tasks_maths/c_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "game/registration.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "guest/translated.h"
#include "guest/x87.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"
#include "support/guest_memory.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

// ===== rand ============================================================================

// The seed after n draws from s, by composing the affine step with itself
// (square and multiply): x -> a x + c taken n times.
uint32_t seed_after(uint32_t s, uint64_t n) {
    uint32_t mul = 1, add = 0;                   // the composition so far
    uint32_t step_mul = 214013, step_add = 2531011;  // the step raised to 2^k
    for (; n != 0; n >>= 1) {
        if (n & 1) {
            mul = mul * step_mul;
            add = add * step_mul + step_add;
        }
        step_add = step_add * step_mul + step_add;
        step_mul = step_mul * step_mul;
    }
    return mul * s + add;
}

void call_srand(uint32_t seed) {
    GameCall call(srand);
    call.stack_arg(seed).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
    EXPECT_TRUE(call.run());
}

uint32_t call_rand() {
    GameCall call(rand);
    call.may_change({Reg::ECX, Reg::EDX, Reg::EAX});
    EXPECT_TRUE(call.run());
    return call.after().eax;
}

// One draw without the harness's checks, for long runs.
uint32_t draw() {
    guest::GuestContext& c = guest::ctx();
    guest::push32(c, 0);
    game::frame_loop_tasks_maths::rand();
    return c.eax;
}

// The watched memory: the sort's array and a megabyte around it (the
// routines here write no memory of their own; a narrow watch keeps the long
// runs fast).
class CRuntimeTest : public ::testing::Test {
protected:
    GameHarness h{0x280000, 0x400000};
};

TEST_F(CRuntimeTest, RandFollowsTheSequenceFromTheSeed) {
    for (uint32_t seed : {0u, 1u, 12345u, 0xffffffffu}) {
        SCOPED_TRACE(seed);
        call_srand(seed);
        uint64_t drawn = 0;
        for (uint64_t n : {1u, 2u, 3u, 1000u, 65536u}) {
            uint32_t r = 0;
            for (; drawn + 1 < n; drawn++) draw();
            r = call_rand();
            drawn++;
            EXPECT_EQ(r, (seed_after(seed, n) >> 16) & 0x7fff) << "draw " << n;
        }
    }
}

// Each thread has its own seed, 1 until it calls srand: a new thread's first
// number is the sequence's from 1, whatever another thread did.
TEST_F(CRuntimeTest, EachThreadHasItsOwnSeedStartingAtOne) {
    call_srand(777);
    uint32_t first = 0, second = 0;
    std::thread other([&] {
        GuestMemory::reset_context();
        first = call_rand();
        second = call_rand();
    });
    other.join();
    EXPECT_EQ(first, (seed_after(1, 1) >> 16) & 0x7fff);
    EXPECT_EQ(first, 41u);
    EXPECT_EQ(second, (seed_after(1, 2) >> 16) & 0x7fff);
    EXPECT_EQ(call_rand(), (seed_after(777, 1) >> 16) & 0x7fff);  // this thread's sequence went on
}

// ===== operator new and delete ==========================================================

constexpr uint32_t kCaller = 0x123456;

TEST_F(CRuntimeTest, NewAndDeleteHandOverToTheRuntimeHeap) {
    FakeRecorder fakes(library_rows(game::frame_loop_tasks_maths::register_functions));
    FakeFunction& malloc_fake = fakes.fake(kmallocAddress, "malloc").args(1).sets(Reg::EAX, 0x500010).clobbers(
        {Reg::ECX, Reg::EDX});
    FakeFunction& free_fake = fakes.fake(kfreeAddress, "free").args(1).clobbers({Reg::EAX, Reg::ECX, Reg::EDX});

    GameCall alloc(OperatorNew);
    alloc.stack_arg(24).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
    ASSERT_TRUE(alloc.run());
    EXPECT_EQ(alloc.after().eax, 0x500010u);
    ASSERT_EQ(malloc_fake.count(), 1u);
    EXPECT_EQ(malloc_fake.call(0).arg(1), 24u);
    // The heap returns straight to the operator's caller.
    EXPECT_EQ(malloc_fake.call(0).return_address, guest::ld32(alloc.arg_address(1) - 4));

    for (uint32_t block : {0x500010u, 0u}) {
        GameCall release(OperatorDelete);
        release.stack_arg(block).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
        ASSERT_TRUE(release.run());
    }
    ASSERT_EQ(free_fake.count(), 2u);
    EXPECT_EQ(free_fake.call(0).arg(1), 0x500010u);
    EXPECT_EQ(free_fake.call(1).arg(1), 0u);
}

// Without the runtime's heap in the table, new answers 0 and the stack stays
// balanced.
TEST_F(CRuntimeTest, NewWithoutAHeapAnswersZero) {
    FakeRecorder fakes(library_rows(game::frame_loop_tasks_maths::register_functions));
    GameCall alloc(OperatorNew);
    alloc.stack_arg(24).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
    ASSERT_TRUE(alloc.run());
    EXPECT_EQ(alloc.after().eax, 0u);
}

// ===== floor ===========================================================================

// The rounding control of the word at kFloorControlWord (the game's data; its
// value is not known here, so each test plants one: round down for floor, and
// round up to show that the word is read).
constexpr uint16_t kRoundDown = 0x077f;
constexpr uint16_t kRoundUp = 0x0b7f;

double call_floor(double x, uint16_t caller_cw = guest::kTemplateFpCw) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    GameCall call(floor);
    call.stack_arg(static_cast<uint32_t>(bits)).stack_arg(static_cast<uint32_t>(bits >> 32));
    call.fp_cw(caller_cw).x87_pushes(1);  // the caller's control word comes back unchanged
    EXPECT_TRUE(call.run());
    return call.st(0);
}

TEST_F(CRuntimeTest, FloorRoundsAsTheGameDataControlWordSays) {
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {0.0,     -0.0,   0.5,    -0.5,   1.0,       -1.0,     1.5,          -1.5,
                            2.5,     -2.5,   1e-300, -1e-300, 4503599627370495.5, -4503599627370495.5,
                            1e300,   -1e300, inf,    -inf};
    for (auto [cw, reference] : {std::pair<uint16_t, double (*)(double)>{kRoundDown, [](double v) { return std::floor(v); }},
                                 {kRoundUp, [](double v) { return std::ceil(v); }}}) {
        plant_u32(kFloorControlWord, cw);
        for (double x : cases) {
            SCOPED_TRACE(::testing::Message() << "cw " << cw << " x " << x);
            const double got = call_floor(x, 0x027f);
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(reference(x)));
        }
        EXPECT_TRUE(std::isnan(call_floor(std::numeric_limits<double>::quiet_NaN())));
    }
}

// ===== acos ============================================================================

double call_acos(double x, uint16_t cw) {
    // ST(0) is replaced in place: the harness's x87 check is off, the top and
    // the registers above it are checked here.
    GameCall call(acos);
    call.x87_push(1234.5).x87_push(x).fp_cw(cw).may_change({Reg::EAX, Reg::X87});
    EXPECT_TRUE(call.run());
    EXPECT_EQ(call.after().fp_top, call.before().fp_top);
    EXPECT_EQ(call.st(1), 1234.5);
    return call.st(0);
}

constexpr uint16_t kDoublePrecision = 0x027f;
constexpr uint16_t kSinglePrecision = 0x007f;

TEST_F(CRuntimeTest, AcosAtTheEdgesMatchesLibm) {
    const double one_up = std::nextafter(1.0, 2.0), one_down = std::nextafter(1.0, 0.0);
    for (uint16_t cw : {kDoublePrecision, kSinglePrecision}) {
        SCOPED_TRACE(cw);
        for (double x : {0.0, -0.0, 1.0, -1.0}) {
            SCOPED_TRACE(x);
            EXPECT_EQ(call_acos(x, cw), std::acos(x));
        }
        EXPECT_EQ(std::bit_cast<uint64_t>(call_acos(1.0, cw)), 0u);  // +0
        // Outside [-1, 1] and NaN: NaN, as libm's.
        for (double x : {one_up, -one_up, 1.0000001, -1.0000001, 2.0, -2.0, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
            SCOPED_TRACE(x);
            EXPECT_TRUE(std::isnan(call_acos(x, cw)));
            EXPECT_TRUE(std::isnan(std::acos(x)));
        }
    }
    // Just inside the range at double precision the root of (1 + x)(1 - x)
    // keeps the small angle.
    EXPECT_NEAR(call_acos(one_down, kDoublePrecision), std::acos(one_down), 1e-15);
}

// Across the range: within a few units of the last place of libm's at
// double precision; at single precision within what rounding the operands to
// 24 bits allows.
TEST_F(CRuntimeTest, AcosAcrossTheRangeFollowsLibm) {
    for (int i = -1000; i <= 1000; i++) {
        const double x = i / 1000.0;
        SCOPED_TRACE(x);
        const double want = std::acos(x);
        EXPECT_NEAR(call_acos(x, kDoublePrecision), want, 4 * std::numeric_limits<double>::epsilon() * want + 1e-300);
        EXPECT_NEAR(call_acos(x, kSinglePrecision), want, 2e-4 * std::max(want, 1e-3));
    }
}

// ===== qsort ===========================================================================

constexpr uint32_t kCompare = 0x2a0000;
constexpr uint32_t kArray = 0x300000;

// Elements of width bytes whose key is the i32 at offset 0 (or the first
// width bytes for narrower ones, as an unsigned number).
struct SortCase {
    const char* name;
    uint32_t count, width;
    int pattern;  // 0 random, 1 ascending, 2 descending, 3 all equal, 4 few distinct
};

int32_t key_at(uint32_t address, uint32_t width) {
    if (width >= 4) return guest::lds32(address);
    int32_t k = 0;
    for (uint32_t i = 0; i < width; i++) k |= guest::ld8(address + i) << (8 * i);
    return k;
}

class QsortTest : public CRuntimeTest {
protected:
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    uint32_t base_ = kArray, count_ = 0, width_ = 0;
    uint64_t bad_pointers_ = 0;
    FakeFunction& compare = fakes.fake(kCompare, "Compare").args(2).clobbers_volatiles().computes(
        [this](guest::GuestContext& c, const FakeCall& k) {
            for (int i = 1; i <= 2; i++) {
                const uint32_t p = k.arg(i);
                if (p < base_ || p >= base_ + count_ * width_ || (p - base_) % width_ != 0) bad_pointers_++;
            }
            const int32_t a = key_at(k.arg(1), width_), b = key_at(k.arg(2), width_);
            c.eax = static_cast<uint32_t>(a < b ? -1 : (a > b ? 1 : 0));
        });

    void run_sort(uint32_t count, uint32_t width) {
        count_ = count;
        width_ = width;
        GameCall call(qsort);
        call.stack_arg(base_).stack_arg(count).stack_arg(width).stack_arg(kCompare);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4,
                         Reg::XMM5, Reg::XMM6, Reg::XMM7})
            .may_write(base_, uint64_t{count} * width);
        EXPECT_TRUE(call.run());
    }

    // The elements as byte strings.
    std::vector<std::vector<uint8_t>> elements() const {
        std::vector<std::vector<uint8_t>> out(count_, std::vector<uint8_t>(width_));
        for (uint32_t i = 0; i < count_; i++) guest::copy_out(out[i].data(), base_ + i * width_, width_);
        return out;
    }
};

TEST_F(QsortTest, SortsEveryShapeIntoAPermutationInOrder) {
    const SortCase cases[] = {
        {"empty", 0, 8, 0},          {"one", 1, 8, 0},           {"two", 2, 4, 2},
        {"three", 3, 4, 0},          {"eight", 8, 12, 0},        {"nine", 9, 12, 2},
        {"random", 1000, 8, 0},      {"ascending", 1000, 8, 1},  {"descending", 1000, 8, 2},
        {"equal", 1000, 8, 3},       {"few keys", 1000, 16, 4},  {"odd width", 300, 3, 0},
        {"wide", 40, 300, 0},
    };
    std::mt19937 rng(99);
    for (const SortCase& k : cases) {
        SCOPED_TRACE(k.name);
        fill_random(kArray, k.count * k.width + 64, rng());
        for (uint32_t i = 0; i < k.count; i++) {
            const uint32_t e = kArray + i * k.width;
            int32_t key = static_cast<int32_t>(rng());
            if (k.pattern == 1) key = static_cast<int32_t>(i);
            if (k.pattern == 2) key = -static_cast<int32_t>(i);
            if (k.pattern == 3) key = 5;
            if (k.pattern == 4) key = static_cast<int32_t>(rng() % 4);
            if (k.width >= 4) guest::st32(e, static_cast<uint32_t>(key));
        }
        count_ = k.count;
        width_ = k.width;
        auto before = elements();
        compare.clear();
        bad_pointers_ = 0;
        run_sort(k.count, k.width);
        auto after = elements();
        for (uint32_t i = 1; i < k.count; i++)
            ASSERT_LE(key_at(kArray + (i - 1) * k.width, k.width), key_at(kArray + i * k.width, k.width)) << i;
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);  // the same elements, payloads included
        EXPECT_EQ(bad_pointers_, 0u);
        // In order, in reverse or all equal, no run turns quadratic.
        if (k.count >= 1000) {
            EXPECT_LT(compare.count(), 4u * k.count * 10u);
        }
    }
}

// A comparator that answers inconsistently (as one on NaN keys does) leaves
// the same elements in some order and never reaches outside the array.
TEST_F(QsortTest, InconsistentComparatorStaysInsideTheArray) {
    std::mt19937 rng(7);
    for (int answer : {-1, 1, 2}) {
        SCOPED_TRACE(answer);
        fill_random(kArray, 500 * 8, rng());
        count_ = 500;
        width_ = 8;
        auto before = elements();
        compare.computes([this, answer, &rng](guest::GuestContext& c, const FakeCall& k) {
            for (int i = 1; i <= 2; i++) {
                const uint32_t p = k.arg(i);
                if (p < base_ || p >= base_ + count_ * width_ || (p - base_) % width_ != 0) bad_pointers_++;
            }
            const int32_t r = answer == 2 ? static_cast<int32_t>(rng() % 3) - 1 : answer;
            c.eax = static_cast<uint32_t>(r);
        });
        bad_pointers_ = 0;
        run_sort(500, 8);
        auto after = elements();
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
        EXPECT_EQ(bad_pointers_, 0u);
    }
}

}  // namespace
