// x87 steps the maths library's operations share, performed on the calling
// thread's guest x87 stack: the sine and cosine of an angle, the arc tangent.
#pragma once

#include <bit>
#include <cstdint>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game::frame_loop_tasks_maths {

struct SinCos {
    float sin;
    float cos;
};

// ST(0) = theta is replaced by its sine and cosine (fsincos: ST(0) = cos,
// ST(1) = sin), and both are stored as f32, cos first. Leaves the x87 stack as
// it was before theta was pushed; uses two registers below the entry top.
inline SinCos x87_sincos_pop(guest::GuestContext& c) {
    double s, co;
    guest::x87_fsincos(guest::fst(c, 0), &s, &co);
    guest::fst(c, 0) = s;
    guest::fpush(c, co);
    SinCos r;
    r.cos = static_cast<float>(guest::fpop(c));
    r.sin = static_cast<float>(guest::fpop(c));
    return r;
}

// The results of fsincos for integer angles, remembered per thread: the
// instruction costs tens of nanoseconds, and the game turns by the same few
// angles again and again. An entry is found through the angle's low 16 bits
// and holds the exact operand it was computed for, so a hit gives exactly what
// the instruction would (whatever the radians-per-unit constant and the
// precision control made of the angle).
struct SinCosMemoEntry {
    uint64_t theta_bits;  // the operand's double; a signalling NaN when empty
    double sin;
    double cos;
};
inline constexpr uint32_t kSinCosMemoEntries = 65536;
// The calling thread's table, created on first use.
SinCosMemoEntry* sincos_memo_table();

// An integer angle (65536 units per turn): fild, fmul by the radians-per-unit
// constant (rounded as the control word's precision selects), then fsincos.
inline SinCos angle_units_sincos(guest::GuestContext& c, int32_t angle) {
    guest::fpush(c, static_cast<double>(angle));
    guest::fmul(c, static_cast<double>(guest::ldf(kRadiansPerAngleUnitConstant)));
    const double theta = guest::fst(c, 0);
    const uint64_t key = std::bit_cast<uint64_t>(theta);
    SinCosMemoEntry& e = sincos_memo_table()[static_cast<uint32_t>(angle) & (kSinCosMemoEntries - 1)];
    if (e.theta_bits != key) {
        guest::x87_fsincos(theta, &e.sin, &e.cos);
        e.theta_bits = key;
    }
    guest::fst(c, 0) = e.sin;
    guest::fpush(c, e.cos);
    SinCos r;
    r.cos = static_cast<float>(guest::fpop(c));
    r.sin = static_cast<float>(guest::fpop(c));
    return r;
}

// A float angle in radians: fld, then fsincos.
inline SinCos angle_radians_sincos(guest::GuestContext& c, float theta) {
    guest::fpush(c, static_cast<double>(theta));
    return x87_sincos_pop(c);
}

// fpatan: ST(1) = atan2(ST(1), ST(0)), then pop.
inline void x87_fpatan_pop(guest::GuestContext& c) {
    const double x = guest::fpop(c);
    guest::fst(c, 0) = guest::x87_fpatan(guest::fst(c, 0), x);
}

// fld y; fld x; fpatan: pushes atan2(y, x).
inline void x87_push_atan2(guest::GuestContext& c, double y, double x) {
    guest::fpush(c, y);
    guest::fpush(c, x);
    x87_fpatan_pop(c);
}

}  // namespace game::frame_loop_tasks_maths
