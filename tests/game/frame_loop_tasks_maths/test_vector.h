// Four-lane vectors for the maths tests, held as bit patterns: guest reads and
// writes, comparison bit for bit (NaN payloads included) and printing.
#pragma once

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "guest/memory.h"

namespace maths_test {

struct alignas(16) V4 {
    uint32_t w[4];
};

inline V4 v4(float x, float y, float z, float w) {
    V4 r;
    const float f[4] = {x, y, z, w};
    std::memcpy(r.w, f, 16);
    return r;
}
inline V4 vb(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return V4{{x, y, z, w}}; }

inline void put(uint32_t a, const V4& v) {
    for (uint32_t i = 0; i < 4; i++) guest::st32(a + 4 * i, v.w[i]);
}
inline V4 get(uint32_t a) {
    V4 r;
    for (uint32_t i = 0; i < 4; i++) r.w[i] = guest::ld32(a + 4 * i);
    return r;
}

inline __m128 m128(const V4& v) {
    __m128 r;
    std::memcpy(&r, v.w, 16);
    return r;
}
inline V4 of(__m128 v) {
    V4 r;
    std::memcpy(r.w, &v, 16);
    return r;
}

inline bool operator==(const V4& a, const V4& b) { return std::memcmp(a.w, b.w, 16) == 0; }
inline void PrintTo(const V4& a, std::ostream* os) {
    float f[4];
    std::memcpy(f, a.w, 16);
    char buf[96];
    std::snprintf(buf, sizeof buf, "{%08X %08X %08X %08X} (%g %g %g %g)", a.w[0], a.w[1], a.w[2], a.w[3], f[0], f[1],
                  f[2], f[3]);
    *os << buf;
}
inline std::string text(const V4& a) { return ::testing::PrintToString(a); }

}  // namespace maths_test
