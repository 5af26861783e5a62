// The second layer's crypto services: SHA-1, RC4, HMAC-SHA-1 and the PKCS #1
// v1.5 signature check, written here (no crypto library). The first layer's Xc
// exports pass host addresses of guest contexts and buffers, so the contexts
// keep the kernel's layouts:
//   SHA-1 context (92 bytes): five chaining words at 0..16, the message length
//     in bits as two words (low at 20, high at 24), the 64-byte block at 28;
//     all words in host (little-endian) order.
//   RC4 state (258 bytes): the permutation at 0, i at 256, j at 257.
// The public-key services of the online service are stubs.
#pragma once

#include <cstdint>

namespace kernel {

inline constexpr uint32_t kShaContextBytes = 92;
inline constexpr uint32_t kShaDigestBytes = 20;
inline constexpr uint32_t kRc4StateBytes = 258;

// Public-key record read by xbox_XcVerifyPKCS1Signature (little-endian):
//   0  'RSA1' (0x31415352)
//   4  modulus buffer bytes (the modulus length + 8 bytes of zero padding)
//   8  modulus size in bits
//   12 modulus size in bytes - 1
//   16 public exponent
//   20 modulus, little-endian, the buffer bytes given at 4
// The signature is a number of the modulus' byte length, little-endian.
inline constexpr uint32_t kPublicKeyMagic = 0x31415352;
inline constexpr uint32_t kPublicKeyHeaderBytes = 20;
inline constexpr uint32_t kPublicKeyMaxModulusBytes = 512;  // 4096-bit keys

void xbox_XcSHAInit(uint8_t* context);
void xbox_XcSHAUpdate(uint8_t* context, const uint8_t* data, uint32_t length);
void xbox_XcSHAFinal(uint8_t* context, uint8_t* digest);
void xbox_XcRC4Key(uint8_t* state, uint32_t key_length, const uint8_t* key);
void xbox_XcRC4Crypt(uint8_t* state, uint32_t length, uint8_t* data);
void xbox_XcHMAC(const uint8_t* key, uint32_t key_length, const uint8_t* data1, uint32_t length1,
                 const uint8_t* data2, uint32_t length2, uint8_t* digest);

uint32_t xbox_XcPKEncPublic(const void* public_key, const void* input, void* output);
uint32_t xbox_XcPKDecPrivate(const void* private_key, const void* input, void* output);
uint32_t xbox_XcPKGetKeyLen(const void* public_key);
// 1 when the signature is a valid PKCS #1 v1.5 signature (SHA-1 digest info) of
// the 20-byte digest under the public key, else 0 (also for a malformed key).
// Reads the key's header, then modulus-length bytes of the signature.
uint32_t xbox_XcVerifyPKCS1Signature(const uint8_t* signature, const uint8_t* public_key, const uint8_t* digest);
uint32_t xbox_XcModExp(uint32_t* result, const uint32_t* base, const uint32_t* exponent, const uint32_t* modulus,
                       uint32_t words);
void xbox_XcDESKeyParity(uint8_t* key, uint32_t length);
void xbox_XcKeyTable(uint32_t cipher, uint8_t* table, const uint8_t* key);
void xbox_XcBlockCrypt(uint32_t cipher, uint8_t* output, const uint8_t* input, const uint8_t* table, uint32_t op);
void xbox_XcBlockCryptCBC(uint32_t cipher, uint32_t length, uint8_t* output, const uint8_t* input,
                          const uint8_t* table, uint32_t op, uint8_t* feedback);
uint32_t xbox_XcCryptService(uint32_t operation, void* parameters);
void xbox_XcUpdateCrypto(void* functions, void* old_functions);

}  // namespace kernel
