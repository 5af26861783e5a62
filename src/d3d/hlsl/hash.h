// The renderer's one 64-bit hash. Its values name entries of the on-disk
// shader and pipeline caches, so the mixing step, the word order and the tail
// rule are part of those file formats and must never change.
#pragma once

#include <cstdint>

namespace d3d {

// The seed of most renderer keys.
inline constexpr uint64_t kD3dHashSeed = 0x14650fb0739d0383ull;

// Hash of length bytes at data (any alignment; data may be null when length
// is 0) under seed. Stateless; safe from any thread. Never reads outside the
// length bytes.
uint64_t d3d_hash_bytes(const void* data, uint64_t length, uint64_t seed);

}  // namespace d3d
