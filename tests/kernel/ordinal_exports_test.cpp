// The first layer's ordinal-order exports: interlocked and list operations,
// guest-heap blocks, conversions and arithmetic, printing, port reads, the
// fixed answers and the crypto exports on guest memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "kernel/export_table.h"
#include "kernel/thunk_target.h"
#include "kernel/kernel_exports_fixture.h"
#include "kernel/waits.h"
#include "kernel/xbox_crypto.h"
#include "platform/sync.h"

namespace {

using namespace guest;
using namespace kernel;
using kernel_test::call_export;

class OrdinalExportsTest : public kernel_test::KernelExportsFixture {
protected:
    void SetUp() override {
        KernelExportsFixture::SetUp();
        kernel_test::use_guest_stack(0x500000);
    }
    static KernelExport by_ordinal(uint32_t ordinal) {
        KernelExport fn = kernel_export_for_ordinal(ordinal);
        EXPECT_NE(fn, nullptr) << ordinal;
        return fn ? fn : [] {};
    }
    static uint32_t call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
        return call_export(by_ordinal(ordinal), args);
    }
    // A register-convention export (ecx, edx, eax).
    static uint32_t call_registers(uint32_t ordinal, uint32_t ecx, uint32_t edx, uint32_t eax = 0) {
        ctx().ecx = ecx;
        ctx().edx = edx;
        ctx().eax = eax;
        return call_export(by_ordinal(ordinal), {});
    }
    static uint64_t ld64(uint32_t a) { return (uint64_t{ld32(a + 4)} << 32) | ld32(a); }
    static void st64(uint32_t a, uint64_t v) {
        st32(a, static_cast<uint32_t>(v));
        st32(a + 4, static_cast<uint32_t>(v >> 32));
    }
    static uint64_t edx_eax() { return (uint64_t{ctx().edx} << 32) | ctx().eax; }
    static constexpr uint32_t kOutsideGuest = 0xF0000000;
};

TEST_F(OrdinalExportsTest, LargeIntegerAddsWorkOnAnyAlignment) {
    for (uint32_t address : {kScratch, kScratch + 0x14}) {  // 8-aligned, 4-but-not-8-aligned
        SCOPED_TRACE(address);
        st64(address, 0x00000001FFFFFFFFull);
        call(19, {address, 1, 2});  // + 0x200000001
        EXPECT_EQ(edx_eax(), 0x00000001FFFFFFFFull);
        EXPECT_EQ(ld64(address), 0x0000000400000000ull);
        call(20, {address, static_cast<uint32_t>(-5)});  // sign-extended
        EXPECT_EQ(ld64(address), 0x00000003FFFFFFFBull);
    }
    // 64-bit compare-exchange: the comparand is zero-extended.
    st64(kScratch, 0x00000000FFFFFFF0ull);
    call(21, {kScratch, 0x11, 0x22, 0xFFFFFFF0});
    EXPECT_EQ(edx_eax(), 0x00000000FFFFFFF0ull);
    EXPECT_EQ(ld64(kScratch), 0x0000002200000011ull);
    call(21, {kScratch, 0x33, 0x44, 0x11});  // high word differs: no exchange
    EXPECT_EQ(ld64(kScratch), 0x0000002200000011ull);
    // Null and unmapped addends answer 0 and write nothing.
    EXPECT_EQ(call(19, {0, 1, 0}), 0u);
    EXPECT_EQ(call(19, {kOutsideGuest, 1, 0}), 0u);
}

TEST_F(OrdinalExportsTest, RegisterInterlockedOperations) {
    struct Case {
        uint32_t ordinal;
        uint32_t before, edx, eax;
        uint32_t answer, after;
    };
    const Case cases[] = {
        {52, 1, 0, 0, 0, 0},                     // InterlockedDecrement: the new value
        {52, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF},   //
        {53, 0x7FFFFFFF, 0, 0, 0x80000000, 0x80000000},  // InterlockedIncrement
        {54, 5, 9, 0, 5, 9},                     // InterlockedExchange: the value before
        {55, 5, 9, 0, 5, 14},                    // InterlockedExchangeAdd
        {51, 5, 9, 5, 5, 9},                     // InterlockedCompareExchange: equal
        {51, 5, 9, 6, 5, 5},                     // not equal
    };
    for (const Case& c : cases) {
        for (uint32_t address : {kScratch, kScratch + 2}) {  // aligned and misaligned words
            SCOPED_TRACE(testing::Message() << c.ordinal << " " << c.before << " @" << address);
            st32(address, c.before);
            EXPECT_EQ(call_registers(c.ordinal, address, c.edx, c.eax), c.answer);
            EXPECT_EQ(ld32(address), c.after);
        }
    }
    st32(0, 0);  // page 0 is not guest memory the exports accept
    EXPECT_EQ(call_registers(52, 0, 0), 0u);
    EXPECT_EQ(call_registers(53, kOutsideGuest, 0), 0u);
}

TEST_F(OrdinalExportsTest, ListsInsertAndRemoveInOrder) {
    for (uint32_t base : {kScratch, kScratch + 0x102}) {  // aligned records and misaligned ones
        SCOPED_TRACE(base);
        const uint32_t head = base, a = base + 0x10, b = base + 0x20, c = base + 0x30;
        st32(head, head);
        st32(head + 4, head);
        EXPECT_EQ(call(34, {head}), 0u);  // empty
        EXPECT_EQ(call(32, {a, head}), head);  // the old first of an empty list is the head
        EXPECT_EQ(call(33, {b, head}), a);     // the old last
        EXPECT_EQ(call(32, {c, head}), a);
        // c, a, b: links both ways.
        const uint32_t order[] = {c, a, b};
        uint32_t previous = head;
        uint32_t at = ld32(head);
        for (uint32_t expected : order) {
            EXPECT_EQ(at, expected);
            EXPECT_EQ(ld32(at + 4), previous);
            previous = at;
            at = ld32(at);
        }
        EXPECT_EQ(at, head);
        EXPECT_EQ(ld32(head + 4), b);
        for (uint32_t expected : order) EXPECT_EQ(call(34, {head}), expected);
        EXPECT_EQ(call(34, {head}), 0u);
        EXPECT_EQ(ld32(head), head);
        EXPECT_EQ(ld32(head + 4), head);
    }
}

TEST_F(OrdinalExportsTest, ReadWriteLockInitialisationZeroesTheLock) {
    for (uint32_t i = 0; i < 28; i += 4) st32(kScratch + i, 0xABABABAB);
    EXPECT_EQ(call(18, {kScratch}), 0u);
    for (uint32_t i = 0; i < 24; i += 4) EXPECT_EQ(ld32(kScratch + i), 0u);
    EXPECT_EQ(ld32(kScratch + 24), 0xABABABABu);
}

TEST_F(OrdinalExportsTest, KernelStacksAndSystemMemoryComeFromTheHeap) {
    const uint32_t end = call(169, {0x4000, 0});
    ASSERT_NE(end, 0u);
    const uint32_t base = end - 0x4000;
    EXPECT_EQ(base % 16, 0u);
    EXPECT_GE(xbox_HeapBytesFrom(base), 0x4000u);
    EXPECT_EQ(call(170, {end, base}), 0u);
    EXPECT_EQ(xbox_HeapBytesFrom(base), 0u);

    const uint32_t page = call(167, {0x2345, 4});
    ASSERT_NE(page, 0u);
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_EQ(ld32(page + 0x2340), 0u);
    EXPECT_EQ(call(167, {0, 4}), 0u);
    call(172, {page, 0x2345});
    EXPECT_EQ(xbox_HeapBytesFrom(page), 0u);

    const uint32_t packet = call(59, {3, 0});
    ASSERT_NE(packet, 0u);
    EXPECT_GE(xbox_HeapBytesFrom(packet), 3u * 32 + 40);
    call(72, {packet});
    EXPECT_EQ(xbox_HeapBytesFrom(packet), 0u);
    // A stack size whose packet size overflows 32 bits is refused, not wrapped
    // into a small block.
    EXPECT_EQ(call(59, {0x08000000, 0}), 0u);
}

TEST_F(OrdinalExportsTest, FreeAnsiStringReleasesItsBuffer) {
    const uint32_t buffer = xbox_HeapAlloc(32, 16);
    ASSERT_NE(buffer, 0u);
    st16(kScratch, 5);
    st16(kScratch + 2, 32);
    st32(kScratch + 4, buffer);
    EXPECT_EQ(call(286, {kScratch}), 0u);
    EXPECT_EQ(xbox_HeapBytesFrom(buffer), 0u);
    EXPECT_EQ(ld32(kScratch), 0u);
    EXPECT_EQ(ld32(kScratch + 4), 0u);
}

TEST_F(OrdinalExportsTest, ExtendedArithmeticMatchesNativeArithmetic) {
    struct Mul {
        int64_t a;
        int32_t b;
    };
    for (const Mul& m : {Mul{-7, 3}, Mul{0x123456789ABLL, -1000}, Mul{INT64_MIN, -1}, Mul{1LL << 40, 1 << 30}}) {
        const uint64_t ua = static_cast<uint64_t>(m.a);
        call(281, {static_cast<uint32_t>(ua), static_cast<uint32_t>(ua >> 32), static_cast<uint32_t>(m.b)});
        EXPECT_EQ(edx_eax(), ua * static_cast<uint64_t>(static_cast<int64_t>(m.b))) << m.a << " * " << m.b;
    }
    st32(kScratch, 0xDEAD);
    call(282, {10, 0, 3, kScratch});
    EXPECT_EQ(edx_eax(), 3u);
    EXPECT_EQ(ld32(kScratch), 1u);
    call(282, {10, 0, 0, kScratch});
    EXPECT_EQ(edx_eax(), 0u);
    EXPECT_EQ(ld32(kScratch), 0u);
    const uint64_t big = 0xFEDCBA9876543210ull;
    call(282, {static_cast<uint32_t>(big), static_cast<uint32_t>(big >> 32), 0x10001, 0});
    EXPECT_EQ(edx_eax(), big / 0x10001);
    // The magic divide writes nothing through its arguments.
    st32(kScratch, 0xDEAD);
    call(283, {100, 0, 7, kScratch});
    EXPECT_EQ(ld32(kScratch), 0xDEADu);
}

TEST_F(OrdinalExportsTest, FillMemoryUlongWritesWholeWords) {
    for (uint32_t i = 0; i < 16; i += 4) st32(kScratch + i, 0);
    call(285, {kScratch, 11, 0xCAFEF00D});  // 2 words
    EXPECT_EQ(ld32(kScratch), 0xCAFEF00Du);
    EXPECT_EQ(ld32(kScratch + 4), 0xCAFEF00Du);
    EXPECT_EQ(ld32(kScratch + 8), 0u);
}

TEST_F(OrdinalExportsTest, PortBufferReadsFillZeros) {
    // The port number is not a guest address to copy from: an unmodelled
    // port reads 0.
    const uint32_t port_as_address = kScratch + 0x100;
    for (uint32_t i = 0; i < 64; i += 4) st32(port_as_address + i, 0x11223344);
    struct Case {
        uint32_t ordinal, width;
    };
    for (const Case& c : {Case{329, 1}, Case{330, 2}, Case{331, 4}}) {
        SCOPED_TRACE(c.ordinal);
        for (uint32_t i = 0; i < 32; ++i) st8(kScratch + i, 0xAA);
        EXPECT_EQ(call(c.ordinal, {port_as_address, kScratch, 3}), 0u);
        for (uint32_t i = 0; i < 3 * c.width; ++i) EXPECT_EQ(ld8(kScratch + i), 0u) << i;
        EXPECT_EQ(ld8(kScratch + 3 * c.width), 0xAAu);
    }
    // A count that runs past guest memory writes nothing.
    st8(kScratch, 0xAA);
    call(331, {port_as_address, kScratch, 0x40000000});
    EXPECT_EQ(ld8(kScratch), 0xAAu);
}

// Writes a guest counted string {length, maximum, buffer}.
void put_string(uint32_t record, uint16_t length, uint16_t maximum, uint32_t buffer) {
    st16(record, length);
    st16(record + 2, maximum);
    st32(record + 4, buffer);
}

TEST_F(OrdinalExportsTest, AnsiUnicodeConversionsRoundTrip) {
    const std::string text = "Caf\xC3\xA9 \xE2\x82\xAC";  // "Café €": 6 characters, 9 bytes
    const std::u16string wide = u"Caf\u00E9 \u20AC";
    const uint32_t source = kScratch, destination = kScratch + 8, text_at = kScratch + 0x40, out_at = kScratch + 0x80;
    std::memcpy(host_ptr(text_at), text.data(), text.size());
    put_string(source, static_cast<uint16_t>(text.size()), static_cast<uint16_t>(text.size()), text_at);
    put_string(destination, 0, 64, out_at);
    ASSERT_EQ(call(260, {destination, source, 0}), 0u);
    EXPECT_EQ(ld16(destination), 2 * wide.size());
    for (size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(ld16(out_at + 2 * i), wide[i]) << i;
    EXPECT_EQ(ld16(out_at + 2 * wide.size()), 0u);

    // Back, into a block the export allocates.
    const uint32_t back = kScratch + 0x10;
    put_string(back, 0, 0, 0);
    ASSERT_EQ(call(308, {back, destination, 1}), 0u);
    EXPECT_EQ(ld16(back), text.size());
    const uint32_t block = ld32(back + 4);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(block)), text.size() + 1), text + '\0');

    // Refusals: too small a destination, no destination buffer, an empty source,
    // a missing record.
    put_string(destination, 0, static_cast<uint16_t>(2 * text.size() + 1), out_at);
    EXPECT_EQ(call(260, {destination, source, 0}), 0xC0000205u);
    put_string(destination, 0, 200, 0);
    EXPECT_EQ(call(260, {destination, source, 0}), 0xC000000Du);
    put_string(source, 0, 0, text_at);
    put_string(destination, 0, 64, out_at);
    EXPECT_EQ(call(260, {destination, source, 0}), 0xC0000001u);
    EXPECT_EQ(call(260, {0, source, 0}), 0xC000000Du);
    // Back without allocating: 9 bytes need a maximum above 9.
    put_string(source, static_cast<uint16_t>(text.size()), static_cast<uint16_t>(text.size()), text_at);
    ASSERT_EQ(call(260, {destination, source, 0}), 0u);
    put_string(back, 0, static_cast<uint16_t>(text.size()), out_at + 0x40);
    EXPECT_EQ(call(308, {back, destination, 0}), 0xC0000205u);
    put_string(back, 0, static_cast<uint16_t>(text.size() + 1), out_at + 0x40);
    EXPECT_EQ(call(308, {back, destination, 0}), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(out_at + 0x40))), text);
}

TEST_F(OrdinalExportsTest, PrintingMatchesTheHostFormatter) {
    const uint32_t format = kScratch, out = kScratch + 0x100, name = kScratch + 0x80;
    const char* fmt = "[%5d|%-4s|%08X|%c]";
    std::strcpy(reinterpret_cast<char*>(host_ptr(format)), fmt);
    std::strcpy(reinterpret_cast<char*>(host_ptr(name)), "ab");
    char expected[64];
    std::snprintf(expected, sizeof expected, fmt, -42, "ab", 0xBEEFu, 'z');
    // RtlSnprintf(buffer, size, format, ...)
    const uint32_t n = call(361, {out, 64, format, static_cast<uint32_t>(-42), name, 0xBEEF, 'z'});
    EXPECT_EQ(n, std::strlen(expected));
    EXPECT_STREQ(reinterpret_cast<const char*>(host_ptr(out)), expected);
    // The size bounds the text.
    std::memset(host_ptr(out), 'x', 32);
    call(361, {out, 6, format, 1, name, 2, 'q'});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(out))), std::string("[    1").substr(0, 5));
    EXPECT_EQ(ld8(out + 6), 'x');
    // RtlVsnprintf with a guest argument list.
    const uint32_t list = kScratch + 0x200;
    st32(list, 7);
    st32(list + 4, name);
    st32(list + 8, 0x1F);
    st32(list + 12, 'k');
    std::snprintf(expected, sizeof expected, fmt, 7, "ab", 0x1Fu, 'k');
    call(363, {out, 64, format, list});
    EXPECT_STREQ(reinterpret_cast<const char*>(host_ptr(out)), expected);
    EXPECT_EQ(call(363, {out, 64, format, 0}), 0u);
    EXPECT_EQ(call(361, {0, 64, format}), 0u);
}

TEST_F(OrdinalExportsTest, FixedAnswersAndDataStyleExports) {
    struct Case {
        uint32_t ordinal;
        uint32_t answer;
    };
    for (const Case& c : {Case{75, 0xC000000D}, Case{89, 1}, Case{118, 1}, Case{162, 0x740500}, Case{174, 1},
                          Case{376, 0x10000}, Case{102, 0x740510}, Case{240, 0x740540}, Case{245, 0x740548},
                          Case{249, 0x740550}, Case{36, 0}, Case{191, 0}}) {
        SCOPED_TRACE(c.ordinal);
        ctx().eax = 0x12345678;
        EXPECT_EQ(call_export(by_ordinal(c.ordinal), {1, 2, 3, 4, 5, 6, 7, 8}), c.answer);
    }
    EXPECT_EQ(ld32(0x740540), 0x740540u);
    EXPECT_EQ(call(378, {0xABC, 1}), 0xABCu);
    ctx().eax = 0x12345678;
    EXPECT_EQ(call(78, {1, 2}), 0x12345678u);  // IoRemoveShareAccess leaves eax alone
    // The time exports answer their addresses, holding a time that moves forward.
    EXPECT_EQ(call(154, {}), 0x740530u);
    EXPECT_GT(ld64(0x740530), 126000000000000000ull);  // after 2000
    EXPECT_EQ(call(120, {}), 0x740520u);
}

TEST_F(OrdinalExportsTest, StatisticsAndQueuesStayInsideTheirRecords) {
    for (uint32_t i = 0; i < 40; i += 4) st32(kScratch + i, 0x5A5A5A5A);
    EXPECT_EQ(call(256, {kScratch}), 0u);
    EXPECT_EQ(ld32(kScratch + 4), 0u);
    EXPECT_EQ(ld32(kScratch + 8), 0u);
    EXPECT_EQ(ld32(kScratch + 12), 0x5A5A5A5Au);
    EXPECT_EQ(call(111, {kScratch, 4}), kScratch);
    EXPECT_EQ(ld32(kScratch), 0x01000000u);
    EXPECT_EQ(ld32(kScratch + 12), 4u);
    EXPECT_EQ(ld32(kScratch + 28), 0u);
    EXPECT_EQ(ld32(kScratch + 32), 0x5A5A5A5Au);
}

TEST_F(OrdinalExportsTest, DuplicateObjectRefusesMissingTargetsAndDeadSources) {
    EXPECT_EQ(call(197, {kGuestHandleBase | 5, 0, 0}), 0xC000000Du);
    st32(kScratch, 0x77);
    EXPECT_EQ(call(197, {kGuestHandleBase | 5, kScratch, 0}), 0xC0000001u);  // a free slot
    EXPECT_EQ(ld32(kScratch), 0x77u);
}

TEST_F(OrdinalExportsTest, CryptoExportsWorkOnGuestContexts) {
    const uint32_t context = kScratch, data = kScratch + 0x100, digest = kScratch + 0x180;
    std::memcpy(host_ptr(data), "abc", 3);
    call(335, {context});
    call(336, {context, data, 3});
    call(337, {context, digest});
    const uint8_t expected[] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(std::memcmp(host_ptr(digest), expected, 20), 0);
    // A data range outside guest memory leaves the context alone.
    std::vector<uint8_t> before(host_ptr(context), host_ptr(context) + kShaContextBytes);
    call(336, {context, kOutsideGuest, 16});
    EXPECT_EQ(std::memcmp(host_ptr(context), before.data(), kShaContextBytes), 0);
    // HMAC with both data parts.
    std::memcpy(host_ptr(data), "Jefewhat do ya want for nothing?", 32);
    call(340, {data, 4, data + 4, 10, data + 14, 18, digest});
    const uint8_t rfc2202[] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                               0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
    EXPECT_EQ(std::memcmp(host_ptr(digest), rfc2202, 20), 0);
    // A key record outside guest memory is refused, not read.
    EXPECT_EQ(call(344, {data, kOutsideGuest, digest}), 0u);
}

TEST_F(OrdinalExportsTest, InitialisedObjectsGetHostObjectsAndHeaders) {
    const uint32_t event = kScratch, semaphore = kScratch + 0x20, mutant = kScratch + 0x40;
    call(108, {event, 0, 1});  // notification event, signalled
    EXPECT_EQ(ld32(event), 0x01100000u);  // type 0, absolute 0, size 16, inserted 1
    EXPECT_EQ(ld32(event + 4), 1u);
    platform::Handle host = kernel_shadow_get(event);
    ASSERT_NE(host, 0u);
    EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitObject0);
    EXPECT_EQ(call(138, {event}), 0u);  // reset: not a game-built event, eax 0
    EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitTimeout);

    call(112, {semaphore, 1, 5});
    EXPECT_EQ(ld8(semaphore), 18u);
    EXPECT_EQ(ld32(semaphore + 4), 1u);
    host = kernel_shadow_get(semaphore);
    ASSERT_NE(host, 0u);
    call(132, {semaphore, 0, 2, 0});  // release by the adjustment: 3 counts
    for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitObject0) << i;
    EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitTimeout);

    call(110, {mutant, 0});
    EXPECT_EQ(ld8(mutant), 19u);
    EXPECT_NE(kernel_shadow_get(mutant), 0u);
    // A record outside guest memory is left alone.
    EXPECT_EQ(call(108, {kOutsideGuest, 0, 0}), 0u);
}

TEST_F(OrdinalExportsTest, GameBuiltEventsResetAndPulseInTheirRecords) {
    const uint32_t event = kScratch + 0x100;  // type 1, size 4 dwords: built by the game
    st8(event, 1);
    st8(event + 2, 4);
    st32(event + 4, 1);
    EXPECT_EQ(call(138, {event}), 1u);  // the state before
    EXPECT_EQ(ld32(event + 4), 0u);
    EXPECT_EQ(call(123, {event, 0, 0}), 0u);  // pulse: the state before, then 0 again
    EXPECT_EQ(ld32(event + 4), 0u);
    call(146, {event, 0});  // set
    EXPECT_EQ(ld32(event + 4), 1u);
}

TEST_F(OrdinalExportsTest, TimersAreCreatedAsHandlesAndCancelled) {
    st32(kScratch, 0);
    ASSERT_EQ(call(194, {kScratch, 0, 0}), 0u);
    const uint32_t handle = ld32(kScratch);
    EXPECT_EQ(handle & 0xFF000000u, kGuestHandleBase);
    EXPECT_NE(kernel_handle_to_host(handle), 0u);
    EXPECT_EQ(call(185, {handle, 0}), 0u);
    EXPECT_EQ(call(194, {kOutsideGuest, 0, 0}), 0xC0000005u);
    // Duplicating the timer gives a second live handle; closing the source
    // with option 1 frees the first slot.
    ASSERT_EQ(call(197, {handle, kScratch + 4, 1}), 0u);
    const uint32_t copy = ld32(kScratch + 4);
    EXPECT_NE(copy, handle);
    EXPECT_NE(kernel_handle_to_host(copy), 0u);
    EXPECT_EQ(kernel_handle_to_host(handle), 0u);
}


TEST_F(OrdinalExportsTest, DebugPrintWritesTheFormatTextCutAt512) {
    // The bridge's call log is open while no kernel call has been counted.
    ASSERT_TRUE(kernel_call_log_window_open());
    std::string text(600, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::memcpy(host_ptr(kScratch), text.c_str(), text.size() + 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(8, {kScratch, 1, 2}), 0u);
    call(8, {0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text.substr(0, 512) + "\n");
}
}  // namespace
