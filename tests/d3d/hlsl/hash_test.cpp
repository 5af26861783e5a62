// The renderer hash is part of the cache file formats: its worked values, every
// tail path against a plain model, unaligned data and data that ends at a page
// with no access behind it.
#include "d3d/hlsl/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/address_space.h"
#include "platform/host_memory.h"

namespace {

using d3d::d3d_hash_bytes;

// A plain model of the hash, built from other pieces than the code under
// test: words assembled byte by byte, the 128-bit product by 32-bit
// schoolbook multiplication, the tail by a byte loop.
struct Model {
    static constexpr uint64_t K1 = 0x9e3779b97f4a7c15ull;
    static constexpr uint64_t K2 = 0xe7037ed1a0b428dbull;

    static uint64_t fold(uint64_t a, uint64_t b) {
        const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
        const uint64_t lo = (p00 & 0xffffffffu) | (mid << 32);
        const uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
        return lo ^ hi;
    }
    // Little-endian word of n (<= 8) bytes, the missing high bytes zero.
    static uint64_t word(const std::vector<uint8_t>& d, size_t at, size_t n = 8) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(d[at + i]) << (8 * i);
        return v;
    }
    static uint64_t hash(const std::vector<uint8_t>& d, uint64_t seed) {
        const size_t len = d.size();
        uint64_t h = seed ^ K1;
        const size_t blocks = len / 16;
        for (size_t b = 0; b < blocks; ++b) h = fold(h ^ word(d, 16 * b + 8), word(d, 16 * b) ^ K2);
        const size_t r = len % 16, start = blocks * 16;
        if (r != 0) {
            uint64_t w;
            if (r >= 8) {
                h ^= word(d, len - 8);
                w = word(d, start);
            } else {
                w = word(d, start, r);
            }
            h = fold(w ^ K2, h ^ r);
        }
        return fold(h ^ K1, uint64_t(len) ^ K2);
    }
};

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(D3dHash, WorkedValues) {
    struct Case {
        const char* data;
        uint64_t seed;
        uint64_t result;
    } cases[] = {
        {"", 0, 0},
        {"abc", 0, 0xc090cd9d3d232033ull},
        {"abc", 0x14650fb0739d0383ull, 0xeee34b917f778e7aull},
        {"0123456789", 0x14650fb0739d0383ull, 0x8ac39dbc6f894e1aull},
        {"abcdefghijklmnopqrstuvwx", 0x14650fb0739d0383ull, 0x5208b5d034716d32ull},
        {"abcdefghijklmnopqrstuvwxyz", 0x14650fb0739d0383ull, 0xa748c7497ee854eeull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(d3d_hash_bytes(c.data, std::strlen(c.data), c.seed), c.result);
        // The model agrees with the worked values too, so its agreement below means something.
        EXPECT_EQ(Model::hash(bytes_of(c.data), c.seed), c.result);
    }
    EXPECT_EQ(d3d::kD3dHashSeed, 0x14650fb0739d0383ull);
}

TEST(D3dHash, EmptyIsFoldOfSeed) {
    // The two XORs with K1 cancel: an empty block gives fold(seed, K2), and a
    // null pointer is fine for it.
    for (uint64_t seed : {0ull, 1ull, 0x5653ull, 0xffffffffffffffffull, 0x14650fb0739d0383ull})
        EXPECT_EQ(d3d_hash_bytes(nullptr, 0, seed), Model::fold(seed, Model::K2)) << seed;
}

TEST(D3dHash, EveryTailPathMatchesTheModel) {
    std::mt19937_64 rng(12345);
    // 0: empty; 7: short tail; 8 and 15: overlapping 8-byte tail; 16: one block,
    // no tail; 17: a block and a short tail; then longer mixes.
    const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 340, 1024 + 13};
    for (size_t len : lengths) {
        for (int round = 0; round < 4; ++round) {
            std::vector<uint8_t> d(len);
            for (auto& b : d) b = uint8_t(rng());
            const uint64_t seed = round == 0 ? 0 : rng();
            EXPECT_EQ(d3d_hash_bytes(d.data(), len, seed), Model::hash(d, seed)) << "length " << len;
        }
    }
}

TEST(D3dHash, EveryByteAndLengthMatters) {
    // Flipping any one bit, or adding a zero byte, changes the value (a tail
    // that dropped or doubled bytes would collide here).
    std::vector<uint8_t> d(40);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 7 + 1);
    for (size_t len = 1; len <= d.size(); ++len) {
        const uint64_t base = d3d_hash_bytes(d.data(), len, 0);
        for (size_t i = 0; i < len; ++i) {
            std::vector<uint8_t> e(d.begin(), d.begin() + len);
            e[i] ^= 0x20;
            EXPECT_NE(d3d_hash_bytes(e.data(), len, 0), base) << "length " << len << " byte " << i;
        }
        std::vector<uint8_t> z(d.begin(), d.begin() + len);
        z.push_back(0);
        EXPECT_NE(d3d_hash_bytes(z.data(), z.size(), 0), base) << "length " << len;
    }
}

TEST(D3dHash, UnalignedDataGivesTheSameValue) {
    std::vector<uint8_t> d(100);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 31 + 5);
    std::vector<uint8_t> buf(d.size() + 16);
    for (size_t len : {size_t(3), size_t(8), size_t(15), size_t(17), size_t(64), size_t(100)}) {
        const std::vector<uint8_t> part(d.begin(), d.begin() + len);
        const uint64_t want = Model::hash(part, 0x5053);
        for (size_t shift = 0; shift < 16; ++shift) {
            std::memcpy(buf.data() + shift, d.data(), len);
            EXPECT_EQ(d3d_hash_bytes(buf.data() + shift, len, 0x5053), want) << "length " << len << " at +" << shift;
        }
    }
}

TEST(D3dHash, DataEndingAtANoAccessPageIsNotOverRead) {
    // Two pages, the second without access: data that ends at the first
    // page's end must hash without touching the second.
    const size_t page = platform::host_page_size();
    auto* region = static_cast<uint8_t*>(platform::host_region_alloc(2 * page, platform::Protect::ReadWrite));
    ASSERT_NE(region, nullptr);
    ASSERT_TRUE(platform::host_region_protect(region + page, page, platform::Protect::None));
    uint8_t* end = region + page;
    for (size_t i = 0; i < page; ++i) region[i] = uint8_t(i ^ 0x5A);
    for (size_t len = 0; len <= 48; ++len) {
        const std::vector<uint8_t> copy(end - len, end);
        EXPECT_EQ(d3d_hash_bytes(end - len, len, 7), Model::hash(copy, 7)) << "length " << len;
    }
    EXPECT_TRUE(platform::host_region_release(region));
}

}  // namespace
