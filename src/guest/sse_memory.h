// Moving __m128 values between host code, guest memory and the context's xmm
// registers, for translated code that keeps an xmm register in a __m128. The
// arithmetic on them is in guest/sse.h; these are loads, stores and lane
// shuffles, which move bits without rounding or touching NaN payloads.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>

#include "guest/context.h"
#include "guest/memory.h"

namespace guest::sse {

// movups xmm, [a].
inline __m128 load_ps(uint32_t a) {
    __m128 v;
    ld128(a, &v);
    return v;
}
// movups [a], xmm.
inline void store_ps(uint32_t a, __m128 v) { st128(a, &v); }

// movss xmm, [a]: lane 0 from memory, the other lanes zero. Goes through the
// integer side so no bit pattern (signalling NaNs included) is touched.
inline __m128 load_ss(uint32_t a) { return _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(ld32(a)))); }

// A register as movss from memory leaves it: lane 0 = v, the other lanes zero.
inline Xmm scalar(float v) {
    Xmm r{};
    r.f[0] = v;
    return r;
}

// XMMi of the context = v.
inline void set_xmm(GuestContext& c, int i, __m128 v) { _mm_storeu_ps(c.xmm[i].f, v); }

// v in all four lanes.
inline __m128 broadcast(float v) { return _mm_set1_ps(v); }

// Lanes 0..2 of v with lane 3 of keep: a 16-byte row written "xyz only".
inline __m128 with_w_of(__m128 v, __m128 keep) {
    const __m128 xyz = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    return _mm_or_ps(_mm_and_ps(xyz, v), _mm_andnot_ps(xyz, keep));
}

}  // namespace guest::sse
