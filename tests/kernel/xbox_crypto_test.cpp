// SHA-1, HMAC-SHA-1 and RC4 against their published test vectors, and the
// PKCS #1 v1.5 signature check against a key and signature that openssl makes
// at test time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/xbox_crypto.h"
#include "platform/process.h"

namespace {

using namespace kernel;
using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// SHA-1 of data fed in pieces of the given size (0: one update).
std::string sha1(const Bytes& data, size_t piece = 0) {
    uint8_t context[kShaContextBytes];
    uint8_t digest[kShaDigestBytes];
    xbox_XcSHAInit(context);
    if (piece == 0) piece = data.size() ? data.size() : 1;
    for (size_t at = 0; at < data.size(); at += piece)
        xbox_XcSHAUpdate(context, data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
    xbox_XcSHAFinal(context, digest);
    return to_hex(digest, sizeof digest);
}

TEST(XboxCrypto, Sha1MatchesTheFips180Vectors) {
    struct Case {
        Bytes data;
        const char* digest;
    };
    const Case cases[] = {
        {text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {Bytes(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Bytes{}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(sha1(c.data), c.digest);
    }
}

TEST(XboxCrypto, Sha1SplitUpdatesGiveTheSameDigest) {
    // Lengths around the block and the padding boundary (55, 56, 63, 64 bytes).
    for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 200u}) {
        Bytes data(length);
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        const std::string whole = sha1(data);
        for (size_t piece : {1u, 3u, 17u, 63u, 64u}) EXPECT_EQ(sha1(data, piece), whole) << length << "/" << piece;
    }
}

TEST(XboxCrypto, Sha1KeepsTheContextLayout) {
    uint8_t context[kShaContextBytes];
    std::memset(context, 0xAA, sizeof context);
    xbox_XcSHAInit(context);
    uint32_t h0, low, high;
    std::memcpy(&h0, context, 4);
    EXPECT_EQ(h0, 0x67452301u);
    const Bytes data(70, 'x');
    xbox_XcSHAUpdate(context, data.data(), 70);
    std::memcpy(&low, context + 20, 4);
    std::memcpy(&high, context + 24, 4);
    EXPECT_EQ(low, 70u * 8);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(context[28], 'x');  // the 6 bytes of the unfinished block
    // Null pointers and length 0 change nothing.
    uint8_t before[kShaContextBytes];
    std::memcpy(before, context, sizeof before);
    xbox_XcSHAUpdate(context, nullptr, 5);
    xbox_XcSHAUpdate(context, data.data(), 0);
    xbox_XcSHAFinal(context, nullptr);
    xbox_XcSHAInit(nullptr);
    EXPECT_EQ(std::memcmp(before, context, sizeof before), 0);
}

std::string hmac(const Bytes& key, const Bytes& data1, const Bytes& data2 = {}) {
    uint8_t digest[kShaDigestBytes];
    xbox_XcHMAC(key.data(), static_cast<uint32_t>(key.size()), data1.empty() ? nullptr : data1.data(),
                static_cast<uint32_t>(data1.size()), data2.empty() ? nullptr : data2.data(),
                static_cast<uint32_t>(data2.size()), digest);
    return to_hex(digest, sizeof digest);
}

TEST(XboxCrypto, HmacMatchesRfc2202) {
    struct Case {
        Bytes key, data;
        const char* digest;
    };
    const Case cases[] = {
        {Bytes(20, 0x0B), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xAA), Bytes(50, 0xDD), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xCD),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0C), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {Bytes(80, 0xAA), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Bytes(80, 0xAA), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        EXPECT_EQ(hmac(c.key, c.data), c.digest);
        // The same text split over the two data parts.
        const size_t half = c.data.size() / 2;
        EXPECT_EQ(hmac(c.key, Bytes(c.data.begin(), c.data.begin() + half), Bytes(c.data.begin() + half, c.data.end())),
                  c.digest);
    }
}

TEST(XboxCrypto, HmacLongKeyEqualsItsDigestAsKey) {
    Bytes key(100);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    const Bytes hashed = from_hex(sha1(key));
    EXPECT_EQ(hmac(key, text("message")), hmac(hashed, text("message")));
}

TEST(XboxCrypto, HmacWithNullKeyOrOutputWritesNothing) {
    uint8_t digest[kShaDigestBytes];
    std::memset(digest, 0x5A, sizeof digest);
    const Bytes data = text("x");
    xbox_XcHMAC(nullptr, 4, data.data(), 1, nullptr, 0, digest);
    for (uint8_t b : digest) EXPECT_EQ(b, 0x5A);
    xbox_XcHMAC(data.data(), 1, data.data(), 1, nullptr, 0, nullptr);  // no crash
}

// RFC 6229 keystream samples: the first 16 bytes and the bytes at offsets 240
// and 4080.
TEST(XboxCrypto, Rc4MatchesRfc6229) {
    struct Case {
        const char* key;
        const char* at0;
        const char* at240;
        const char* at4080;
    };
    const Case cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a8", "28cb1132c96ce286421dcaadb8b69eae",
         "068326a2118416d21f9d04b2cd1ca050"},
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97", "065902e4b620f6cc36c8589f66432f2b",
         "ff38265c1642c1abe8d3c2fe5e572bf8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = from_hex(c.key);
        uint8_t state[kRc4StateBytes];
        xbox_XcRC4Key(state, static_cast<uint32_t>(key.size()), key.data());
        // Zeros in, keystream out; fed in uneven pieces to carry the state over.
        Bytes stream(4096, 0);
        size_t at = 0;
        for (size_t piece = 1; at < stream.size(); piece = piece * 3 + 1) {
            const size_t n = std::min(piece, stream.size() - at);
            xbox_XcRC4Crypt(state, static_cast<uint32_t>(n), stream.data() + at);
            at += n;
        }
        EXPECT_EQ(to_hex(stream.data(), 16), c.at0);
        EXPECT_EQ(to_hex(stream.data() + 240, 16), c.at240);
        EXPECT_EQ(to_hex(stream.data() + 4080, 16), c.at4080);
    }
}

TEST(XboxCrypto, Rc4TwiceWithTheSameKeyRestoresTheBuffer) {
    const Bytes key = text("Secret");
    Bytes data = text("Attack at dawn, with the whole of the reserve.");
    const Bytes original = data;
    uint8_t a[kRc4StateBytes], b[kRc4StateBytes];
    xbox_XcRC4Key(a, static_cast<uint32_t>(key.size()), key.data());
    xbox_XcRC4Key(b, static_cast<uint32_t>(key.size()), key.data());
    xbox_XcRC4Crypt(a, static_cast<uint32_t>(data.size()), data.data());
    EXPECT_NE(data, original);
    xbox_XcRC4Crypt(b, static_cast<uint32_t>(data.size()), data.data());
    EXPECT_EQ(data, original);
}

// --- PKCS #1 v1.5 with a key and signature made by openssl ---

class Pkcs1Signature : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!platform::program_on_path("openssl")) return;
        dir_ = std::filesystem::temp_directory_path() / ("vlk_crypto_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string key = (dir_ / "key.pem").string(), msg = (dir_ / "msg.bin").string();
        std::ofstream(msg, std::ios::binary) << "The signed message of the test.";
        ok_ = run({"openssl", "genrsa", "-out", key, "2048"}) &&
              run({"openssl", "dgst", "-sha1", "-sign", key, "-out", (dir_ / "sig.bin").string(), msg}) &&
              run({"openssl", "dgst", "-sha1", "-binary", "-out", (dir_ / "digest.bin").string(), msg}) &&
              run({"openssl", "rsa", "-in", key, "-noout", "-modulus", "-out", (dir_ / "modulus.txt").string()});
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    static bool run(const std::vector<std::string>& argv) {
        const platform::SpawnResult r = platform::spawn(argv, true, true);
        return r.started && r.exit_code == 0;
    }
    static Bytes read(const char* name) {
        std::ifstream f(dir_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    void SetUp() override {
        if (!ok_) GTEST_SKIP() << "openssl is not available (scripts/deps.sh installs it)";
        std::ifstream f(dir_ / "modulus.txt");
        std::string line;
        std::getline(f, line);
        ASSERT_EQ(line.rfind("Modulus=", 0), 0u);
        const Bytes modulus = from_hex(line.substr(8));  // big-endian
        ASSERT_EQ(modulus.size(), 256u);
        // The key record: header, then the modulus little-endian and 8 zero bytes.
        key_.assign(kPublicKeyHeaderBytes + 256 + 8, 0);
        const uint32_t header[5] = {kPublicKeyMagic, 256 + 8, 2048, 255, 65537};
        std::memcpy(key_.data(), header, sizeof header);
        for (size_t i = 0; i < 256; ++i) key_[kPublicKeyHeaderBytes + i] = modulus[255 - i];
        const Bytes sig = read("sig.bin");
        ASSERT_EQ(sig.size(), 256u);
        signature_.assign(sig.rbegin(), sig.rend());
        digest_ = read("digest.bin");
        ASSERT_EQ(digest_.size(), 20u);
    }

    uint32_t verify() { return xbox_XcVerifyPKCS1Signature(signature_.data(), key_.data(), digest_.data()); }

    static inline std::filesystem::path dir_;
    static inline bool ok_ = false;
    Bytes key_, signature_, digest_;
};

TEST_F(Pkcs1Signature, AcceptsTheSignatureOfTheDigest) {
    EXPECT_EQ(verify(), 1u);
    // Our own SHA-1 of the message gives the digest openssl signed.
    EXPECT_EQ(sha1(text("The signed message of the test.")), to_hex(digest_.data(), 20));
}

TEST_F(Pkcs1Signature, RefusesAChangedSignatureDigestOrKey) {
    signature_[0] ^= 1;
    EXPECT_EQ(verify(), 0u);
    signature_[0] ^= 1;
    digest_[19] ^= 0x80;
    EXPECT_EQ(verify(), 0u);
    digest_[19] ^= 0x80;
    key_[kPublicKeyHeaderBytes + 7] ^= 4;
    EXPECT_EQ(verify(), 0u);
    key_[kPublicKeyHeaderBytes + 7] ^= 4;
    EXPECT_EQ(verify(), 1u);
}

TEST_F(Pkcs1Signature, RefusesMalformedKeysAndOutOfRangeSignatures) {
    const Bytes good = key_;
    key_[0] = 'X';  // magic
    EXPECT_EQ(verify(), 0u);
    key_ = good;
    const uint32_t odd_bits = 2047;
    std::memcpy(key_.data() + 8, &odd_bits, 4);
    EXPECT_EQ(verify(), 0u);
    key_ = good;
    const uint32_t huge_bits = 1u << 20;
    std::memcpy(key_.data() + 8, &huge_bits, 4);
    EXPECT_EQ(verify(), 0u);
    key_ = good;
    // A signature equal to the modulus is not a residue.
    std::memcpy(signature_.data(), key_.data() + kPublicKeyHeaderBytes, 256);
    EXPECT_EQ(verify(), 0u);
    EXPECT_EQ(xbox_XcVerifyPKCS1Signature(nullptr, key_.data(), digest_.data()), 0u);
}

TEST(XboxCrypto, StubsAnswerZero) {
    uint32_t result[4] = {7, 7, 7, 7};
    EXPECT_EQ(xbox_XcModExp(result, result, result, result, 4), 0u);
    EXPECT_EQ(result[0], 7u);
    EXPECT_EQ(xbox_XcPKEncPublic(nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(xbox_XcPKDecPrivate(nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(xbox_XcPKGetKeyLen(nullptr), 0u);
}

}  // namespace
