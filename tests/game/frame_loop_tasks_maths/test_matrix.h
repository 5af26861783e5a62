// Matrices for the maths tests: a 16-float value type, guest reads and writes
// of it, and a bit-for-bit comparison; the special values the tables use.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "guest/memory.h"
#include "maths_x87_reference.h"
#include "support/game_harness.h"

namespace maths_test {

// The game's precision (24-bit significand) and double precision.
inline constexpr uint16_t kControlWords[] = {0x007F, 0x027F};
// NaNs with their own payloads, so that the operand order of an instruction
// that meets two NaNs (the first operand's wins) shows in the result.
inline const float kNaN = std::bit_cast<float>(0x7FC01234u);
inline const float kOtherNaN = std::bit_cast<float>(0xFFC0BEEFu);
inline const float kInf = std::numeric_limits<float>::infinity();

// Angles for the rotations: integer units (65536 a turn) and radians. Zero,
// -0, denormals, ordinary angles, large angles (1e19 is beyond the x87's
// reduction range of 2^63), infinities and NaN.
inline constexpr int32_t kUnitAngles[] = {0,       1,          -1,         0x2000, 0x4000, -0x4000,
                                          0x8000,  0x12345,    -0x7654321, 0x7FFFFFFF,
                                          std::numeric_limits<int32_t>::min()};
inline const float kRadianAngles[] = {0.0f,   -0.0f, 1e-45f, -1.5e-39f, 0.5f, -2.75f, 100.0f, 1e6f,
                                      -1e10f, 1e18f, 1e19f,  -3e38f,    kInf, -kInf,  kNaN};

// A rotation about an axis: the function, whether its angle is in radians
// (else integer units), and the two rows it turns.
struct AxisRotation {
    const char* name;
    guest::GuestFn fn;
    bool radians;
    int p, q;
};

// Angle n of the radians or the units table as the call's stack argument 1;
// its sine and cosine as the host's x87 makes them under cw (units through the
// radians-per-unit constant in guest memory).
inline maths_reference::SinCos angle_argument(testing_support::GameCall& call, bool radians, size_t n, uint16_t cw) {
    if (radians) {
        call.stack_arg_f32(kRadianAngles[n]);
        return maths_reference::radians_sincos(kRadianAngles[n], cw);
    }
    call.stack_arg(static_cast<uint32_t>(kUnitAngles[n]));
    return maths_reference::units_sincos(kUnitAngles[n], guest::ldf(game::frame_loop_tasks_maths::kRadiansPerAngleUnitConstant), cw);
}

inline uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

struct Mat {
    float m[16];
    float& at(int r, int c) { return m[4 * r + c]; }
    float at(int r, int c) const { return m[4 * r + c]; }
};

inline Mat get_matrix(uint32_t a) {
    Mat r;
    guest::copy_out(r.m, a, 64);
    return r;
}
inline void put_matrix(uint32_t a, const Mat& m) { guest::copy_in(a, m.m, 64); }

inline Mat identity() {
    Mat r{};
    r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
    return r;
}

// Sixteen values in about -10..10 from a xorshift generator started at
// seed * golden + offset.
inline Mat random_matrix(uint64_t seed, uint64_t offset) {
    Mat m;
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + offset;
    for (float& v : m.m) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        v = static_cast<float>(static_cast<int64_t>(s % 20001) - 10000) / 997.0f;
    }
    return m;
}

// Operand order. An SSE operation on two NaNs returns its first operand's
// NaN, so the result shows which operand came first only when both are NaNs
// of different payloads. tagged_nan(tag) is a quiet NaN whose payload is tag.
inline float tagged_nan(uint32_t tag) { return std::bit_cast<float>(0x7FC00000u | (tag & 0x3FFFFFu)); }

// m with NaNs of their own payloads (tag + 0x100 for row p, tag + 0x200 for
// row q, plus the lane) in lanes 0..2 of rows p and q: every lane of a
// two-row combination meets two different NaNs.
inline Mat with_nan_rows(Mat m, int p, int q, uint32_t tag = 0) {
    for (int l = 0; l < 3; l++) {
        m.at(p, l) = tagged_nan(tag + 0x100 + static_cast<uint32_t>(l));
        m.at(q, l) = tagged_nan(tag + 0x200 + static_cast<uint32_t>(l));
    }
    return m;
}

// Sixteen values each of which is, with probability one half, a NaN with a
// payload of its own (tag * 16 + element), else a value in about -10..10. Over
// a few dozen of them every sum and product of a routine meets two different
// NaNs, and the first operand's NaN shows in the result.
inline Mat nan_dense_matrix(uint64_t seed, uint32_t tag) {
    Mat m = random_matrix(seed, 777);
    uint64_t s = seed * 0xD1B54A32D192ED03ull + 1;
    for (int i = 0; i < 16; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        if (s & 1) m.m[i] = tagged_nan(tag * 16 + static_cast<uint32_t>(i));
    }
    return m;
}

// Every placement of NaNs in a weighted sum of a matrix's rows, such as
// ((x row0 + y row1) + z row2) + row3: case n of nan_placement_cases(k) gives
// k coefficients and a matrix in which the coefficients set in bits of n / 6
// are NaNs, and in lane l (0..2) of the matrix the rows set in bits of
// (3 (n % 6) + l) % 16 are NaNs (lane 3: bits of n % 16). Every NaN has a
// payload of its own; the other values are ordinary. Over all cases each
// product and sum meets two different NaNs with the operands it is summed with
// ordinary, so a swapped operand anywhere changes some result. The
// coefficients come back in lanes 0..k-1 of coef.
inline int nan_placement_cases(int k) { return 6 << k; }
inline Mat nan_placement(int n, int k, float coef[4]) {
    Mat m = random_matrix(static_cast<uint64_t>(n) + 4242, 99);
    const Mat c = random_matrix(static_cast<uint64_t>(n) + 4343, 98);
    for (int i = 0; i < 4; i++) coef[i] = c.m[i];
    const int coef_mask = n / 6;
    for (int i = 0; i < k; i++)
        if ((coef_mask >> i) & 1) coef[i] = tagged_nan(0x1000 + 16 * static_cast<uint32_t>(i));
    for (int l = 0; l < 4; l++) {
        const int rows = l < 3 ? (3 * (n % 6) + l) % 16 : n % 16;
        for (int r = 0; r < 4; r++)
            if ((rows >> r) & 1) m.at(r, l) = tagged_nan(0x2000 + 16 * static_cast<uint32_t>(r) + static_cast<uint32_t>(l));
    }
    return m;
}

inline void expect_same_bits(const Mat& want, const Mat& got, const char* what) {
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(bits(want.m[i]), bits(got.m[i]))
            << what << ": element m" << i / 4 << i % 4 << " want " << want.m[i] << " got " << got.m[i] << std::hex
            << " (bits 0x" << bits(want.m[i]) << ", 0x" << bits(got.m[i]) << ")";
}

}  // namespace maths_test
