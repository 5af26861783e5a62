// SHA-1 (FIPS 180-1), RC4, HMAC-SHA-1 (RFC 2104) and the PKCS #1 v1.5 signature
// check over guest-layout contexts. Contexts are read and written with memcpy:
// a guest context has no alignment.
#include "kernel/xbox_crypto.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kernel/kernel_layer.h"

namespace kernel {

namespace {

constexpr uint32_t kShaLengthLow = 20;
constexpr uint32_t kShaLengthHigh = 24;
constexpr uint32_t kShaBlock = 28;

uint32_t load_le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store_le(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void sha1_block(uint8_t* context, const uint8_t* block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) |
               (uint32_t{block[4 * t + 2]} << 8) | block[4 * t + 3];
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t h[5];
    for (int i = 0; i < 5; ++i) h[i] = load_le(context + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t tmp = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = tmp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    for (int i = 0; i < 5; ++i) store_le(context + 4 * i, h[i]);
}

// --- Big numbers for the signature check: little-endian 32-bit limbs. ---

using Limbs = std::vector<uint32_t>;

// a >= b, both n limbs.
bool geq(const Limbs& a, const Limbs& b) {
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

void sub_in_place(Limbs& a, const Limbs& b) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const uint64_t d = uint64_t{a[i]} - b[i] - borrow;
        a[i] = static_cast<uint32_t>(d);
        borrow = (d >> 63) & 1;
    }
}

// Montgomery product a * b / R mod n (R = 2^(32 n)), n odd, a and b below n.
Limbs mont_mul(const Limbs& a, const Limbs& b, const Limbs& n, uint32_t n0inv) {
    const size_t s = n.size();
    std::vector<uint32_t> t(s + 2, 0);
    for (size_t i = 0; i < s; ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < s; ++j) {
            const uint64_t v = uint64_t{t[j]} + uint64_t{a[j]} * b[i] + carry;
            t[j] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        uint64_t v = uint64_t{t[s]} + carry;
        t[s] = static_cast<uint32_t>(v);
        t[s + 1] = static_cast<uint32_t>(v >> 32);
        const uint32_t m = t[0] * n0inv;
        carry = (uint64_t{t[0]} + uint64_t{m} * n[0]) >> 32;
        for (size_t j = 1; j < s; ++j) {
            v = uint64_t{t[j]} + uint64_t{m} * n[j] + carry;
            t[j - 1] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        v = uint64_t{t[s]} + carry;
        t[s - 1] = static_cast<uint32_t>(v);
        t[s] = t[s + 1] + static_cast<uint32_t>(v >> 32);
    }
    Limbs r(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(s));
    if (t[s] != 0 || geq(r, n)) sub_in_place(r, n);
    return r;
}

// base^exponent mod n; n odd with a non-zero top limb, base below n.
Limbs mod_exp(const Limbs& base, uint32_t exponent, const Limbs& n) {
    const size_t s = n.size();
    // -n^-1 mod 2^32 by Newton's iteration.
    uint32_t inv = 1;
    for (int i = 0; i < 5; ++i) inv *= 2 - n[0] * inv;
    const uint32_t n0inv = 0u - inv;
    // R^2 mod n by doubling 1 (64 s times).
    Limbs r2(s, 0);
    r2[0] = 1;
    for (size_t i = 0; i < 64 * s; ++i) {
        const uint32_t top = r2[s - 1] >> 31;
        for (size_t j = s; j-- > 1;) r2[j] = (r2[j] << 1) | (r2[j - 1] >> 31);
        r2[0] <<= 1;
        if (top || geq(r2, n)) sub_in_place(r2, n);
    }
    Limbs one(s, 0);
    one[0] = 1;
    const Limbs base_m = mont_mul(base, r2, n, n0inv);
    Limbs acc = mont_mul(one, r2, n, n0inv);  // 1 in Montgomery form
    for (int bit = 31; bit >= 0; --bit) {
        acc = mont_mul(acc, acc, n, n0inv);
        if ((exponent >> bit) & 1) acc = mont_mul(acc, base_m, n, n0inv);
    }
    return mont_mul(acc, one, n, n0inv);
}

// DER prefix of the SHA-1 DigestInfo that precedes the digest.
constexpr uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

}  // namespace

void xbox_XcSHAInit(uint8_t* context) {
    if (!context) return;
    static constexpr uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::memset(context, 0, kShaContextBytes);
    for (int i = 0; i < 5; ++i) store_le(context + 4 * i, kInitial[i]);
}

void xbox_XcSHAUpdate(uint8_t* context, const uint8_t* data, uint32_t length) {
    if (!context || !data || length == 0) return;
    uint64_t bits = (uint64_t{load_le(context + kShaLengthHigh)} << 32) | load_le(context + kShaLengthLow);
    uint32_t used = static_cast<uint32_t>((bits >> 3) & 63);
    bits += uint64_t{length} << 3;
    store_le(context + kShaLengthLow, static_cast<uint32_t>(bits));
    store_le(context + kShaLengthHigh, static_cast<uint32_t>(bits >> 32));
    while (length > 0) {
        const uint32_t take = std::min<uint32_t>(64 - used, length);
        std::memcpy(context + kShaBlock + used, data, take);
        used += take;
        data += take;
        length -= take;
        if (used == 64) {
            uint8_t block[64];
            std::memcpy(block, context + kShaBlock, 64);
            sha1_block(context, block);
            used = 0;
        }
    }
}

void xbox_XcSHAFinal(uint8_t* context, uint8_t* digest) {
    if (!context || !digest) return;
    const uint64_t bits = (uint64_t{load_le(context + kShaLengthHigh)} << 32) | load_le(context + kShaLengthLow);
    uint32_t used = static_cast<uint32_t>((bits >> 3) & 63);
    uint8_t block[64];
    std::memcpy(block, context + kShaBlock, used);
    block[used++] = 0x80;
    if (used > 56) {
        std::memset(block + used, 0, 64 - used);
        sha1_block(context, block);
        used = 0;
    }
    std::memset(block + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha1_block(context, block);
    for (int i = 0; i < 5; ++i) {
        const uint32_t h = load_le(context + 4 * i);
        digest[4 * i] = static_cast<uint8_t>(h >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(h >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(h >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(h);
    }
}

void xbox_XcRC4Key(uint8_t* state, uint32_t key_length, const uint8_t* key) {
    if (!state || !key || key_length == 0) return;
    for (int i = 0; i < 256; ++i) state[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + state[i] + key[i % key_length]);
        std::swap(state[i], state[j]);
    }
    state[256] = 0;
    state[257] = 0;
}

void xbox_XcRC4Crypt(uint8_t* state, uint32_t length, uint8_t* data) {
    if (!state || !data) return;
    uint8_t i = state[256], j = state[257];
    for (uint32_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + state[i]);
        std::swap(state[i], state[j]);
        data[n] ^= state[static_cast<uint8_t>(state[i] + state[j])];
    }
    state[256] = i;
    state[257] = j;
}

void xbox_XcHMAC(const uint8_t* key, uint32_t key_length, const uint8_t* data1, uint32_t length1,
                 const uint8_t* data2, uint32_t length2, uint8_t* digest) {
    if (!key || !digest) return;
    uint8_t context[kShaContextBytes];
    uint8_t block[64] = {};
    if (key_length > 64) {
        xbox_XcSHAInit(context);
        xbox_XcSHAUpdate(context, key, key_length);
        xbox_XcSHAFinal(context, block);
    } else {
        std::memcpy(block, key, key_length);
    }
    uint8_t pad[64];
    uint8_t inner[kShaDigestBytes];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    xbox_XcSHAInit(context);
    xbox_XcSHAUpdate(context, pad, 64);
    if (data1 && length1) xbox_XcSHAUpdate(context, data1, length1);
    if (data2 && length2) xbox_XcSHAUpdate(context, data2, length2);
    xbox_XcSHAFinal(context, inner);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5C;
    xbox_XcSHAInit(context);
    xbox_XcSHAUpdate(context, pad, 64);
    xbox_XcSHAUpdate(context, inner, kShaDigestBytes);
    xbox_XcSHAFinal(context, digest);
    // Key material and the inner digest do not stay on the stack.
    volatile uint8_t* wipe[] = {block, pad, inner, context};
    const size_t sizes[] = {sizeof block, sizeof pad, sizeof inner, sizeof context};
    for (int k = 0; k < 4; ++k)
        for (size_t i = 0; i < sizes[k]; ++i) wipe[k][i] = 0;
}

uint32_t xbox_XcPKEncPublic(const void*, const void*, void*) {
    xbox_Log(kXboxLogWarn, "CRYPTO", "XcPKEncPublic: stubbed (no Xbox Live)");
    return 0;
}

uint32_t xbox_XcPKDecPrivate(const void*, const void*, void*) {
    xbox_Log(kXboxLogWarn, "CRYPTO", "XcPKDecPrivate: stubbed (no Xbox Live)");
    return 0;
}

uint32_t xbox_XcPKGetKeyLen(const void*) { return 0; }

uint32_t xbox_XcVerifyPKCS1Signature(const uint8_t* signature, const uint8_t* public_key, const uint8_t* digest) {
    if (!signature || !public_key || !digest) return 0;
    if (load_le(public_key) != kPublicKeyMagic) return 0;
    const uint32_t bits = load_le(public_key + 8);
    const uint32_t exponent = load_le(public_key + 16);
    const uint32_t buffer_bytes = load_le(public_key + 4);
    const uint32_t bytes = (bits + 7) / 8;
    // At least room for the padding, the digest info and 8 bytes of 0xFF.
    constexpr uint32_t kMinBytes = 3 + 8 + sizeof kSha1DigestInfo + kShaDigestBytes;
    if (bits % 32 != 0 || bytes < kMinBytes || bytes > kPublicKeyMaxModulusBytes || buffer_bytes < bytes ||
        exponent == 0)
        return 0;
    const size_t limbs = bytes / 4;
    Limbs n(limbs), s(limbs);
    for (size_t i = 0; i < limbs; ++i) {
        n[i] = load_le(public_key + kPublicKeyHeaderBytes + 4 * i);
        s[i] = load_le(signature + 4 * i);
    }
    if ((n[0] & 1) == 0 || (n[limbs - 1] >> 31) == 0) return 0;  // odd, full length
    if (geq(s, n)) return 0;
    const Limbs m = mod_exp(s, exponent, n);
    // The encoded message, most significant byte first.
    std::vector<uint8_t> em(bytes);
    for (uint32_t i = 0; i < bytes; ++i) em[bytes - 1 - i] = static_cast<uint8_t>(m[i / 4] >> (8 * (i % 4)));
    const uint32_t tail = sizeof kSha1DigestInfo + kShaDigestBytes;
    const uint32_t separator = bytes - tail - 1;
    if (em[0] != 0x00 || em[1] != 0x01 || em[separator] != 0x00) return 0;
    for (uint32_t i = 2; i < separator; ++i)
        if (em[i] != 0xFF) return 0;
    if (std::memcmp(em.data() + separator + 1, kSha1DigestInfo, sizeof kSha1DigestInfo) != 0) return 0;
    if (std::memcmp(em.data() + separator + 1 + sizeof kSha1DigestInfo, digest, kShaDigestBytes) != 0) return 0;
    return 1;
}

uint32_t xbox_XcModExp(uint32_t*, const uint32_t*, const uint32_t*, const uint32_t*, uint32_t) {
    xbox_Log(kXboxLogWarn, "CRYPTO", "XcModExp: stubbed");
    return 0;
}

void xbox_XcDESKeyParity(uint8_t*, uint32_t) {}
void xbox_XcKeyTable(uint32_t, uint8_t*, const uint8_t*) {}
void xbox_XcBlockCrypt(uint32_t, uint8_t*, const uint8_t*, const uint8_t*, uint32_t) {}
void xbox_XcBlockCryptCBC(uint32_t, uint32_t, uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint8_t*) {}
uint32_t xbox_XcCryptService(uint32_t, void*) { return 0; }
void xbox_XcUpdateCrypto(void*, void*) {}

}  // namespace kernel
