// Typed access to guest memory. Guest address a is guest_memory_base() + a,
// with a a 32-bit unsigned value (the arithmetic that produced it wraps): the
// fixed constant kFixedGuestBase in the usual build, so no access loads the
// base. These are the only places that add the base; everything else goes
// through them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "guest/context.h"

namespace guest {

// Host pointer of a guest address. For bulk copies and for handing guest
// buffers to host APIs; prefer the typed accessors below.
inline uint8_t* host_ptr(uint32_t a) { return guest_memory_base() + a; }

// Guest address of a host pointer that lies inside the guest window.
inline uint32_t guest_addr(const void* p) {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - guest_memory_base());
}

template <class T>
inline T load(uint32_t a) {
    T v;
    std::memcpy(&v, guest_memory_base() + a, sizeof v);
    return v;
}
template <class T>
inline void store(uint32_t a, T v) {
    std::memcpy(guest_memory_base() + a, &v, sizeof v);
}

inline uint8_t ld8(uint32_t a) { return load<uint8_t>(a); }
inline uint16_t ld16(uint32_t a) { return load<uint16_t>(a); }
inline uint32_t ld32(uint32_t a) { return load<uint32_t>(a); }
inline uint64_t ld64(uint32_t a) { return load<uint64_t>(a); }
inline int8_t lds8(uint32_t a) { return load<int8_t>(a); }
inline int16_t lds16(uint32_t a) { return load<int16_t>(a); }
inline int32_t lds32(uint32_t a) { return load<int32_t>(a); }
inline float ldf(uint32_t a) { return load<float>(a); }
inline double ldd(uint32_t a) { return load<double>(a); }

inline void st8(uint32_t a, uint8_t v) { store(a, v); }
inline void st16(uint32_t a, uint16_t v) { store(a, v); }
inline void st32(uint32_t a, uint32_t v) { store(a, v); }
inline void st64(uint32_t a, uint64_t v) { store(a, v); }
inline void stf(uint32_t a, float v) { store(a, v); }
inline void std_(uint32_t a, double v) { store(a, v); }

// 16-byte vector loads and stores (SSE registers and Vector4/Matrix rows).
inline void ld128(uint32_t a, void* out) { std::memcpy(out, guest_memory_base() + a, 16); }
inline void st128(uint32_t a, const void* in) { std::memcpy(guest_memory_base() + a, in, 16); }

// Bulk copies between host buffers and guest memory.
inline void copy_in(uint32_t dst, const void* src, size_t n) { std::memcpy(guest_memory_base() + dst, src, n); }
inline void copy_out(void* dst, uint32_t src, size_t n) { std::memcpy(dst, guest_memory_base() + src, n); }
inline void fill(uint32_t dst, uint8_t v, size_t n) { std::memset(guest_memory_base() + dst, v, n); }
inline void move(uint32_t dst, uint32_t src, size_t n) {
    std::memmove(guest_memory_base() + dst, guest_memory_base() + src, n);
}

// Lock-prefixed read-modify-write instructions become host atomics on the
// guest word (guest words the game updates this way are 4-byte aligned).
inline std::atomic_ref<uint32_t> atomic32(uint32_t a) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(guest_memory_base() + a));
}

// True when [a, a + n) lies inside [lo, hi). The sum is taken in 64 bits so a
// length near 4 GiB can never wrap around into range.
inline bool range_within(uint32_t a, uint64_t n, uint64_t lo, uint64_t hi) {
    return a >= lo && uint64_t(a) + n <= hi;
}

// End of [a, a + n) in 64 bits (never wraps).
inline uint64_t range_end(uint32_t a, uint64_t n) { return uint64_t(a) + n; }

}  // namespace guest
