// The renderer hash: 16-byte blocks folded through a 64 x 64 -> 128-bit
// multiply, a tail of 0..15 bytes, and a final fold with the length.
#include "d3d/hlsl/hash.h"

#include <cstring>

namespace d3d {

namespace {

constexpr uint64_t kK1 = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kK2 = 0xe7037ed1a0b428dbull;

// The full 128-bit product's low half XOR its high half.
inline uint64_t fold(uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// An unaligned little-endian 64-bit load (the host is little-endian).
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

uint64_t d3d_hash_bytes(const void* data, uint64_t length, uint64_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t h = seed ^ kK1;
    uint64_t offset = 0;
    for (; length - offset >= 16; offset += 16) {
        const uint64_t lo = load64(p + offset);
        const uint64_t hi = load64(p + offset + 8);
        h = fold(h ^ hi, lo ^ kK2);
    }
    const uint64_t r = length - offset;
    if (r > 0) {
        uint64_t w = 0;
        if (r >= 8) {
            h ^= load64(p + length - 8);
            w = load64(p + offset);
        } else {
            // Only the r tail bytes are read: the data may end at a page end.
            std::memcpy(&w, p + offset, static_cast<size_t>(r));
        }
        h = fold(w ^ kK2, h ^ r);
    }
    h ^= kK1;
    return fold(h, length ^ kK2);
}

}  // namespace d3d
