// The first layer's crypto exports. Every guest context and buffer is checked
// to lie in mapped guest memory before the second layer touches it; a call with
// a range outside it does nothing (the check prints its line) and answers 0.
#include "kernel/exports.h"

#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/handles.h"
#include "kernel/xbox_crypto.h"

namespace kernel {

namespace {

using namespace guest;

uint32_t arg(uint32_t i) { return ld32(ctx().esp + 4 * i); }

// The host address of a guest buffer of length bytes, or null when the pointer
// is 0 or the range is not guest memory.
uint8_t* buffer(uint32_t address, uint32_t length, const char* name) {
    if (address == 0 || !kernel_check_guest_buffer(address, length, name)) return nullptr;
    return static_cast<uint8_t*>(host_ptr(address));
}

void answer(uint32_t value) { ctx().eax = value; }

// 335 XcSHAInit(context)
void XcSHAInit() {
    if (uint8_t* c = buffer(arg(0), kShaContextBytes, "XcSHAInit")) xbox_XcSHAInit(c);
    answer(0);
}

// 336 XcSHAUpdate(context, input, length)
void XcSHAUpdate() {
    const uint32_t length = arg(2);
    uint8_t* c = buffer(arg(0), kShaContextBytes, "XcSHAUpdate");
    const uint8_t* in = buffer(arg(1), length, "XcSHAUpdate");
    if (c && in) xbox_XcSHAUpdate(c, in, length);
    answer(0);
}

// 337 XcSHAFinal(context, digest)
void XcSHAFinal() {
    uint8_t* c = buffer(arg(0), kShaContextBytes, "XcSHAFinal");
    uint8_t* d = buffer(arg(1), kShaDigestBytes, "XcSHAFinal");
    if (c && d) xbox_XcSHAFinal(c, d);
    answer(0);
}

// 338 XcRC4Key(state, key length, key)
void XcRC4Key() {
    const uint32_t length = arg(1);
    uint8_t* s = buffer(arg(0), kRc4StateBytes, "XcRC4Key");
    const uint8_t* k = buffer(arg(2), length, "XcRC4Key");
    if (s && k) xbox_XcRC4Key(s, length, k);
    answer(0);
}

// 339 XcRC4Crypt(state, length, data)
void XcRC4Crypt() {
    const uint32_t length = arg(1);
    uint8_t* s = buffer(arg(0), kRc4StateBytes, "XcRC4Crypt");
    uint8_t* d = buffer(arg(2), length, "XcRC4Crypt");
    if (s && d) xbox_XcRC4Crypt(s, length, d);
    answer(0);
}

// 340 XcHMAC(key, key length, data 1, length 1, data 2, length 2, digest). A
// data part with a null pointer or length 0 is skipped; one outside guest
// memory drops the call.
void XcHMAC() {
    const uint32_t key_length = arg(1), length1 = arg(3), length2 = arg(5);
    const uint8_t* key = buffer(arg(0), key_length, "XcHMAC");
    uint8_t* digest = buffer(arg(6), kShaDigestBytes, "XcHMAC");
    const uint8_t* d1 = nullptr;
    const uint8_t* d2 = nullptr;
    bool ok = key && digest;
    if (arg(2) && length1) ok = ok && (d1 = buffer(arg(2), length1, "XcHMAC")) != nullptr;
    if (arg(4) && length2) ok = ok && (d2 = buffer(arg(4), length2, "XcHMAC")) != nullptr;
    if (ok) xbox_XcHMAC(key, key_length, d1, length1, d2, length2, digest);
    answer(0);
}

// 341 XcPKEncPublic(public key, input, output), 342 XcPKDecPrivate(...):
// stubs of the online service, pointers only named.
void XcPKEncPublic() { answer(xbox_XcPKEncPublic(nullptr, nullptr, nullptr)); }
void XcPKDecPrivate() { answer(xbox_XcPKDecPrivate(nullptr, nullptr, nullptr)); }
// 343 XcPKGetKeyLen(public key)
void XcPKGetKeyLen() { answer(xbox_XcPKGetKeyLen(nullptr)); }

// 344 XcVerifyPKCS1Signature(signature, public key, digest): the key's header
// gives the modulus length, which sizes the key and signature checks.
void XcVerifyPKCS1Signature() {
    const uint8_t* key = buffer(arg(1), kPublicKeyHeaderBytes, "XcVerifyPKCS1Signature");
    const uint8_t* digest = buffer(arg(2), kShaDigestBytes, "XcVerifyPKCS1Signature");
    if (!key || !digest) return answer(0);
    const uint32_t modulus_buffer = ld32(arg(1) + 4);
    const uint32_t bits = ld32(arg(1) + 8);
    if (modulus_buffer > kPublicKeyMaxModulusBytes + 8 || bits > 8 * kPublicKeyMaxModulusBytes) return answer(0);
    const uint32_t bytes = (bits + 7) / 8;
    if (!buffer(arg(1), kPublicKeyHeaderBytes + modulus_buffer, "XcVerifyPKCS1Signature")) return answer(0);
    const uint8_t* signature = buffer(arg(0), bytes ? bytes : 1, "XcVerifyPKCS1Signature");
    if (!signature) return answer(0);
    answer(xbox_XcVerifyPKCS1Signature(signature, key, digest));
}

// 345 XcModExp(result, base, exponent, modulus, words): a stub; the result is
// not written.
void XcModExp() { answer(xbox_XcModExp(nullptr, nullptr, nullptr, nullptr, arg(4))); }

// 346 XcDESKeyParity(key, length), 347 XcKeyTable(cipher, table, key),
// 348 XcBlockCrypt(...), 349 XcBlockCryptCBC(...), 350 XcCryptService(...),
// 351 XcUpdateCrypto(...): the block-cipher services do nothing.
void XcDESKeyParity() {
    xbox_XcDESKeyParity(nullptr, 0);
    answer(0);
}
void XcKeyTable() {
    xbox_XcKeyTable(arg(0), nullptr, nullptr);
    answer(0);
}
void XcBlockCrypt() {
    xbox_XcBlockCrypt(arg(0), nullptr, nullptr, nullptr, arg(4));
    answer(0);
}
void XcBlockCryptCBC() {
    xbox_XcBlockCryptCBC(arg(0), arg(1), nullptr, nullptr, nullptr, arg(5), nullptr);
    answer(0);
}
void XcCryptService() {
    xbox_XcCryptService(arg(0), nullptr);
    answer(0);
}
void XcUpdateCrypto() {
    xbox_XcUpdateCrypto(nullptr, nullptr);
    answer(0);
}

constexpr KernelExportRow kRows[] = {
    {335, XcSHAInit, "XcSHAInit"},
    {336, XcSHAUpdate, "XcSHAUpdate"},
    {337, XcSHAFinal, "XcSHAFinal"},
    {338, XcRC4Key, "XcRC4Key"},
    {339, XcRC4Crypt, "XcRC4Crypt"},
    {340, XcHMAC, "XcHMAC"},
    {341, XcPKEncPublic, "XcPKEncPublic"},
    {342, XcPKDecPrivate, "XcPKDecPrivate"},
    {343, XcPKGetKeyLen, "XcPKGetKeyLen"},
    {344, XcVerifyPKCS1Signature, "XcVerifyPKCS1Signature"},
    {345, XcModExp, "XcModExp"},
    {346, XcDESKeyParity, "XcDESKeyParity"},
    {347, XcKeyTable, "XcKeyTable"},
    {348, XcBlockCrypt, "XcBlockCrypt"},
    {349, XcBlockCryptCBC, "XcBlockCryptCBC"},
    {350, XcCryptService, "XcCryptService"},
    {351, XcUpdateCrypto, "XcUpdateCrypto"},
};

}  // namespace

std::span<const KernelExportRow> crypto_exports() { return kRows; }

}  // namespace kernel
