// The run-time library's string, character, number and memory exports, called
// the way the bridge calls them, on guest memory.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "kernel/exports.h"
#include "kernel/nt_status.h"
#include "kernel_exports_fixture.h"

using namespace guest;
using namespace kernel;
using kernel_test::call_export;
using kernel_test::find_export;

namespace {

constexpr uint32_t kBufferTooSmall = 0xC0000023;
constexpr uint32_t kIntegerOverflow = 0xC0000095;

class RtlStringsTest : public kernel_test::KernelExportsFixture {
protected:
    void SetUp() override {
        KernelExportsFixture::SetUp();
        kernel_test::use_guest_stack(0x400000);
        fill(kScratch, 0xCC, 0x40000);
    }
    static uint32_t call(const char* name, std::initializer_list<uint32_t> args) {
        return call_export(find_export(kernel::rtl_string_exports(), name), args);
    }
    // Guest copies of text: 8-bit at a, 16-bit (NUL-terminated) at a.
    static void put8(uint32_t a, const std::string& s) { copy_in(a, s.c_str(), s.size() + 1); }
    static void put16(uint32_t a, const std::u16string& s) { copy_in(a, s.c_str(), 2 * (s.size() + 1)); }
    static std::u16string get16(uint32_t a, uint32_t chars) {
        std::u16string s(chars, u'\0');
        copy_out(s.data(), a, 2 * chars);
        return s;
    }
    static void counted(uint32_t rec, uint16_t length, uint16_t maximum, uint32_t buffer) {
        st16(rec, length);
        st16(rec + 2, maximum);
        st32(rec + 4, buffer);
    }
    // The end of mapped guest RAM: text placed just below it has nothing
    // readable after it.
    static uint32_t ram_end() { return static_cast<uint32_t>(guest_heap_limit()); }

    static constexpr uint32_t kRec1 = kScratch, kRec2 = kScratch + 0x10, kOut = kScratch + 0x20;
    static constexpr uint32_t kText1 = kScratch + 0x1000, kText2 = kScratch + 0x2000;
};

TEST_F(RtlStringsTest, InitStringsClampLengthsAndStopAtUnmappedMemory) {
    std::string long_text(70000, 'x');
    put8(kText1, long_text);
    EXPECT_EQ(call("RtlInitAnsiString", {kRec1, kText1}), 0u);
    EXPECT_EQ(ld16(kRec1), 0xFFFE);
    EXPECT_EQ(ld16(kRec1 + 2), 0xFFFF);
    EXPECT_EQ(ld32(kRec1 + 4), kText1);

    // A long 16-bit text stops where MaximumLength still fits 16 bits.
    put16(kText1, std::u16string(40000, u'w'));
    call("RtlInitUnicodeString", {kRec2, kText1});
    EXPECT_EQ(ld16(kRec2), 0xFFFC);
    EXPECT_EQ(ld16(kRec2 + 2), 0xFFFE);
    EXPECT_EQ(call("RtlCreateUnicodeString", {kRec2, kText1}), 1u);
    EXPECT_EQ(ld16(kRec2), 0xFFFC);
    EXPECT_EQ(ld16(kRec2 + 2), 0xFFFE);
    call("RtlFreeUnicodeString", {kRec2});

    put16(kText2, u"héllo");
    call("RtlInitUnicodeString", {kRec2, kText2});
    EXPECT_EQ(ld16(kRec2), 10);
    EXPECT_EQ(ld16(kRec2 + 2), 12);

    call("RtlInitAnsiString", {kRec1, 0});
    EXPECT_EQ(ld16(kRec1), 0);
    EXPECT_EQ(ld16(kRec1 + 2), 0);
    EXPECT_EQ(ld32(kRec1 + 4), 0u);

    // Unterminated text that runs into the end of mapped memory.
    const uint32_t tail = ram_end() - 100;
    fill(tail, 'a', 100);
    call("RtlInitAnsiString", {kRec1, tail});
    EXPECT_EQ(ld16(kRec1), 100);
    fill(tail, 'b', 100);
    call("RtlInitUnicodeString", {kRec2, tail});
    EXPECT_EQ(ld16(kRec2), 100);

    // A destination record outside guest memory is refused, not written.
    EXPECT_EQ(call("RtlInitAnsiString", {ram_end() - 4, kText1}), kStatusAccessViolation);
}

TEST_F(RtlStringsTest, CompareAndEqualFollowCaseAndLength) {
    struct Case {
        const char* a;
        const char* b;
        uint32_t ci;
        int32_t want, wide_want;  // a length difference counts bytes: twice as many for 16-bit text
    } cases[] = {
        {"abc", "abd", 0, -1, -1}, {"ab", "abc", 0, -1, -2}, {"ABC", "abc", 1, 0, 0},
        {"ABC", "abc", 0, 'A' - 'a', 'A' - 'a'}, {"abcd", "ab", 0, 2, 4}, {"", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        put8(kText1, c.a);
        put8(kText2, c.b);
        counted(kRec1, static_cast<uint16_t>(strlen(c.a)), 64, kText1);
        counted(kRec2, static_cast<uint16_t>(strlen(c.b)), 64, kText2);
        EXPECT_EQ(static_cast<int32_t>(call("RtlCompareString", {kRec1, kRec2, c.ci})), c.want);
        std::u16string a16(c.a, c.a + strlen(c.a)), b16(c.b, c.b + strlen(c.b));
        put16(kText1, a16);
        put16(kText2, b16);
        counted(kRec1, static_cast<uint16_t>(2 * a16.size()), 128, kText1);
        counted(kRec2, static_cast<uint16_t>(2 * b16.size()), 128, kText2);
        int32_t wide = static_cast<int32_t>(call("RtlCompareUnicodeString", {kRec1, kRec2, c.ci}));
        EXPECT_EQ(wide, c.wide_want);
        EXPECT_EQ(call("RtlEqualUnicodeString", {kRec1, kRec2, c.ci}), c.want == 0 ? 1u : 0u);
    }
    counted(kRec1, 4, 4, 0);
    EXPECT_EQ(call("RtlCompareString", {kRec1, kRec2, 0}), 0u);
    EXPECT_EQ(call("RtlEqualUnicodeString", {kRec1, kRec2, 0}), 0u);
    // A buffer that runs past mapped memory is never read.
    counted(kRec1, 0x200, 0x200, ram_end() - 0x100);
    counted(kRec2, 0x200, 0x200, kText2);
    EXPECT_EQ(call("RtlEqualUnicodeString", {kRec1, kRec2, 0}), 0u);
}

TEST_F(RtlStringsTest, CopyAppendAndUpperStayWithinMaximumLength) {
    put8(kText1, "hello world");
    counted(kRec1, 11, 12, kText1);
    counted(kRec2, 0, 5, kText2);
    st8(kText2 + 5, 0x5A);
    EXPECT_EQ(call("RtlCopyString", {kRec2, kRec1}), 0u);
    EXPECT_EQ(ld16(kRec2), 5);
    EXPECT_EQ(std::memcmp(host_ptr(kText2), "hello", 5), 0);
    EXPECT_EQ(ld8(kText2 + 5), 0x5A);

    counted(kRec2, 0, 16, kText2);
    call("RtlUpperString", {kRec2, kRec1});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(kText2)), ld16(kRec2)), "HELLO WORLD");

    // Append: room for 11 more bytes after 5, then none.
    counted(kRec2, 5, 16, kText2);
    counted(kRec1, 6, 6, kText1 + 5);  // " world"
    EXPECT_EQ(call("RtlAppendStringToString", {kRec2, kRec1}), 0u);
    EXPECT_EQ(ld16(kRec2), 11);
    EXPECT_EQ(std::memcmp(host_ptr(kText2), "HELLO world", 11), 0);
    EXPECT_EQ(call("RtlAppendStringToString", {kRec2, kRec1}), kBufferTooSmall);
    EXPECT_EQ(ld16(kRec2), 11);
    counted(kRec1, 6, 6, 0);
    EXPECT_EQ(call("RtlAppendStringToString", {kRec2, kRec1}), kStatusInvalidParameter);

    // Unicode append of a terminated text.
    const uint32_t buf = kScratch + 0x3000;
    put16(buf, u"ab");
    counted(kRec2, 4, 10, buf);
    put16(kText1, u"cde");
    EXPECT_EQ(call("RtlAppendUnicodeToString", {kRec2, kText1}), 0u);
    EXPECT_EQ(get16(buf, ld16(kRec2) / 2), u"abcde");
    EXPECT_EQ(call("RtlAppendUnicodeToString", {kRec2, kText1}), kBufferTooSmall);

    // A destination buffer outside guest memory: refused, the length unchanged.
    counted(kRec1, 11, 12, kText1);
    counted(kRec2, 0, 12, ram_end() - 4);
    EXPECT_EQ(call("RtlCopyString", {kRec2, kRec1}), kStatusAccessViolation);
    EXPECT_EQ(ld16(kRec2), 0);
}

TEST_F(RtlStringsTest, CaseConversionAllocatesOrFitsTheDestination) {
    put16(kText1, u"MiXeD");
    counted(kRec1, 10, 12, kText1);
    // MaximumLength equal to the source Length: converted, no terminator.
    const uint32_t buf = kScratch + 0x3000;
    fill(buf, 0xEE, 16);
    counted(kRec2, 0, 10, buf);
    EXPECT_EQ(call("RtlUpcaseUnicodeString", {kRec2, kRec1, 0}), 0u);
    EXPECT_EQ(ld16(kRec2), 10);
    EXPECT_EQ(get16(buf, 5), u"MIXED");
    EXPECT_EQ(ld16(buf + 10), 0xEEEE);
    counted(kRec2, 0, 8, buf);
    EXPECT_EQ(call("RtlUpcaseUnicodeString", {kRec2, kRec1, 0}), kBufferTooSmall);

    EXPECT_EQ(call("RtlDowncaseUnicodeString", {kRec2, kRec1, 1}), 0u);
    const uint32_t block = ld32(kRec2 + 4);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(ld16(kRec2), 10);
    EXPECT_EQ(ld16(kRec2 + 2), 12);
    EXPECT_EQ(get16(block, 6), std::u16string(u"mixed\0", 6));
    EXPECT_EQ(call("RtlFreeUnicodeString", {kRec2}), 0u);
    EXPECT_EQ(ld32(kRec2 + 4), 0u);

    put16(kText1, u"created");
    EXPECT_EQ(call("RtlCreateUnicodeString", {kRec2, kText1}), 1u);
    EXPECT_EQ(ld16(kRec2), 14);
    EXPECT_EQ(ld16(kRec2 + 2), 16);
    EXPECT_EQ(get16(ld32(kRec2 + 4), 8), std::u16string(u"created\0", 8));
    call("RtlFreeUnicodeString", {kRec2});

    struct {
        const char* name;
        uint32_t in, out;
    } chars[] = {{"RtlUpperChar", 'q', 'Q'},          {"RtlUpperChar", 0x1200 + 'a', 'A'},
                 {"RtlLowerChar", 'Q', 'q'},          {"RtlUpcaseUnicodeChar", 'z', 'Z'},
                 {"RtlDowncaseUnicodeChar", 'Z', 'z'}, {"RtlUlongByteSwap", 0x11223344, 0x44332211},
                 {"RtlUshortByteSwap", 0xAAAA1234, 0x3412}};
    for (const auto& c : chars) EXPECT_EQ(call(c.name, {c.in}), c.out) << c.name;
}

TEST_F(RtlStringsTest, TextToIntegerFollowsBasePrefixAndOverflowRules) {
    struct Case {
        const char* text;
        uint32_t base;
        uint32_t status, value;
    } cases[] = {
        {" -0x1A", 0, 0, uint32_t(-26)}, {"12z", 10, 0, 12},     {"99999999999", 10, kIntegerOverflow, 0xFFFFFFFF},
        {"017", 0, 0, 15},               {"+ff", 16, 0, 255},    {"\v7", 10, 0, 7},
        {"4294967295", 0, 0, 0xFFFFFFFF}, {"1010", 2, 0, 10},    {"", 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        put8(kText1, c.text);
        st32(kOut, 0xDEAD);
        EXPECT_EQ(call("RtlCharToInteger", {kText1, c.base, kOut}), c.status);
        EXPECT_EQ(ld32(kOut), c.value);
    }
    EXPECT_EQ(call("RtlCharToInteger", {kText1, 1, kOut}), kStatusInvalidParameter);
    EXPECT_EQ(call("RtlCharToInteger", {kText1, 17, kOut}), kStatusInvalidParameter);
    EXPECT_EQ(call("RtlCharToInteger", {kText1, 10, 0}), kStatusInvalidParameter);

    // The counted form: no vertical-tab skip, and 0x needs two characters.
    struct WideCase {
        std::u16string text;
        uint32_t base, value;
    } wide[] = {{u" -0x1A", 0, uint32_t(-26)}, {u"\v7", 10, 0}, {u"\t7", 10, 7}, {u"0x", 0, 0}, {u"0777", 0, 511}};
    for (const WideCase& c : wide) {
        put16(kText1, c.text);
        counted(kRec1, static_cast<uint16_t>(2 * c.text.size()), 64, kText1);
        EXPECT_EQ(call("RtlUnicodeStringToInteger", {kRec1, c.base, kOut}), 0u);
        EXPECT_EQ(ld32(kOut), c.value);
    }
}

TEST_F(RtlStringsTest, IntegerToTextMatchesTheHostFormatter) {
    char expect[64];
    const uint32_t values[] = {0, 1, 7, 255, 1000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 123456789};
    for (uint32_t v : values) {
        for (uint32_t base : {8u, 10u, 16u}) {
            const char* fmt = base == 8 ? "%0*o" : base == 10 ? "%0*u" : "%0*X";
            std::snprintf(expect, sizeof expect, fmt, 12, v);
            fill(kText1, 0xCC, 16);
            EXPECT_EQ(call("RtlIntegerToChar", {v, base, 12, kText1}), 0u);
            EXPECT_STREQ(reinterpret_cast<const char*>(host_ptr(kText1)), expect) << v << " base " << base;
            EXPECT_EQ(ld8(kText1 + 13), 0xCC);

            std::snprintf(expect, sizeof expect, base == 8 ? "%o" : base == 10 ? "%d" : "%X", v);
            counted(kRec1, 0, 64, kText2);
            EXPECT_EQ(call("RtlIntegerToUnicodeString", {v, base, kRec1}), 0u);
            std::u16string want(expect, expect + strlen(expect));
            EXPECT_EQ(ld16(kRec1), 2 * want.size());
            EXPECT_EQ(get16(kText2, static_cast<uint32_t>(want.size() + 1)), want + u'\0');
        }
    }
    EXPECT_EQ(call("RtlIntegerToChar", {255, 16, 4, kText1}), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(host_ptr(kText1)), "00FF");
    EXPECT_EQ(call("RtlIntegerToChar", {255, 16, 1, kText1}), kBufferTooSmall);
    EXPECT_EQ(call("RtlIntegerToChar", {255, 1, 4, kText1}), kStatusInvalidParameter);
    EXPECT_EQ(call("RtlIntegerToChar", {255, 2, 9, 0}), kStatusInvalidParameter);
    std::snprintf(expect, sizeof expect, "%032o", 0u);
    EXPECT_EQ(call("RtlIntegerToChar", {0, 2, 32, kText1}), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(host_ptr(kText1)), expect);
    // OutputLength + 1 bytes must be writable: a huge length is refused whole.
    EXPECT_EQ(call("RtlIntegerToChar", {5, 10, 0xFFFFFFFF, kText1}), kStatusAccessViolation);
    EXPECT_EQ(call("RtlIntegerToChar", {5, 10, 4, ram_end() - 4}), kStatusAccessViolation);

    // Minus five: "-5" in base 10, eight hex digits in base 16; an exact fit
    // leaves out the terminator.
    counted(kRec1, 0, 4, kText2);
    fill(kText2, 0xEE, 8);
    EXPECT_EQ(call("RtlIntegerToUnicodeString", {uint32_t(-5), 10, kRec1}), 0u);
    EXPECT_EQ(ld16(kRec1), 4);
    EXPECT_EQ(get16(kText2, 2), u"-5");
    EXPECT_EQ(ld16(kText2 + 4), 0xEEEE);
    counted(kRec1, 0, 64, kText2);
    call("RtlIntegerToUnicodeString", {uint32_t(-5), 16, kRec1});
    EXPECT_EQ(get16(kText2, 8), u"FFFFFFFB");
    counted(kRec1, 0, 15, kText2);
    EXPECT_EQ(call("RtlIntegerToUnicodeString", {uint32_t(-5), 16, kRec1}), kBufferTooSmall);
}

TEST_F(RtlStringsTest, EqualStringAndTimeFieldsReachTheSecondLayer) {
    put8(kText1, "Path");
    put8(kText2, "pATH");
    counted(kRec1, 4, 5, kText1);
    counted(kRec2, 4, 5, kText2);
    EXPECT_EQ(call("RtlEqualString", {kRec1, kRec2, 1}), 1u);
    EXPECT_EQ(call("RtlEqualString", {kRec1, kRec2, 0}), 0u);
    counted(kRec2, 4, 5, 0);
    EXPECT_EQ(call("RtlEqualString", {kRec1, kRec2, 1}), 0u);
    counted(kRec2, 4, 5, ram_end() - 2);  // text past mapped memory
    EXPECT_EQ(call("RtlEqualString", {kRec1, kRec2, 1}), 0u);
    EXPECT_EQ(call("RtlEqualString", {kRec1, 0, 1}), 0u);

    // 2000-01-01 00:00:00.000, a Saturday, in 100 ns units since 1601-01-01.
    const int64_t y2k = 125911584000000000ll;
    const uint32_t time = kOut, fields = kScratch + 0x40;
    store(time, y2k + 5 * 10000);  // plus 5 ms
    EXPECT_EQ(call("RtlTimeToTimeFields", {time, fields}), 0u);
    const int16_t want[8] = {2000, 1, 1, 0, 0, 0, 5, 6};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(lds16(fields + 2 * i), want[i]) << "field " << i;
    store<int64_t>(time, 0);
    EXPECT_EQ(call("RtlTimeFieldsToTime", {fields, time}), 1u);
    EXPECT_EQ(load<int64_t>(time), y2k + 5 * 10000);
    st16(fields + 2, 13);  // month 13
    store<int64_t>(time, 7);
    EXPECT_EQ(call("RtlTimeFieldsToTime", {fields, time}), 0u);
    EXPECT_EQ(load<int64_t>(time), 7);
    EXPECT_EQ(call("RtlTimeToTimeFields", {time, ram_end() - 8}), kStatusAccessViolation);
}

TEST_F(RtlStringsTest, StatusToErrorSamples) {
    const uint32_t cases[][2] = {{0, 0},           {0x104, 0},          {0x102, 1460},       {0x103, 997},
                                 {0x80000005, 234}, {0xC0000034, 2},     {0xC000003A, 3},     {0xC0000022, 5},
                                 {0xC00000BB, 50},  {0xC0000001, 317},   {0xDEADBEEF, 317}};
    for (const auto& c : cases) EXPECT_EQ(call("RtlNtStatusToDosError", {c[0]}), c[1]) << std::hex << c[0];
}

TEST_F(RtlStringsTest, MemoryExportsCompareFillAndMove) {
    for (uint32_t i = 0; i < 16; ++i) st8(kText1 + i, static_cast<uint8_t>(i));
    copy_in(kText2, host_ptr(kText1), 16);
    st8(kText2 + 9, 0xFF);
    EXPECT_EQ(call("RtlCompareMemory", {kText1, kText2, 16}), 9u);
    EXPECT_EQ(call("RtlCompareMemory", {kText1, kText2, 8}), 8u);
    EXPECT_EQ(call("RtlCompareMemory", {0, kText2, 8}), 0u);

    st32(kText1, 0xABCD);
    st32(kText1 + 4, 0x1234);
    EXPECT_EQ(call("RtlCompareMemoryUlong", {kText1, 7, 0xABCD}), 4u);  // one word only
    EXPECT_EQ(call("RtlCompareMemoryUlong", {kText1, 8, 0xABCD}), 4u);
    st32(kText1 + 4, 0xABCD);
    EXPECT_EQ(call("RtlCompareMemoryUlong", {kText1, 8, 0xABCD}), 8u);

    EXPECT_EQ(call("RtlFillMemory", {kText1, 5, 0x1A7}), 0u);
    EXPECT_EQ(ld8(kText1 + 4), 0xA7);
    EXPECT_EQ(ld8(kText1 + 5), 0xAB);  // byte 1 of the second word, untouched
    call("RtlZeroMemory", {kText1, 3});
    EXPECT_EQ(ld32(kText1), 0xA7000000u);
    for (uint32_t i = 0; i < 16; ++i) st8(kText1 + i, static_cast<uint8_t>(i));
    call("RtlMoveMemory", {kText1 + 2, kText1, 8});
    EXPECT_EQ(ld8(kText1 + 2), 0);
    EXPECT_EQ(ld8(kText1 + 9), 7);

    // Writes that would leave guest memory are refused before any byte moves.
    const uint32_t edge = ram_end() - 4;
    st32(edge, 0x11111111);
    EXPECT_EQ(call("RtlFillMemory", {edge, 8, 0}), kStatusAccessViolation);
    EXPECT_EQ(call("RtlZeroMemory", {edge, 0x10000000}), kStatusAccessViolation);
    EXPECT_EQ(call("RtlMoveMemory", {edge, kText1, 8}), kStatusAccessViolation);
    EXPECT_EQ(ld32(edge), 0x11111111u);
    EXPECT_EQ(call("RtlCompareMemory", {edge, kText1, 8}), 0u);
}

// The host's iconv as the oracle for the UTF-8 / UTF-16LE conversions.
std::string iconv_convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

TEST_F(RtlStringsTest, MultibyteConversionsMatchIconv) {
    const std::string samples[] = {"plain ascii", "caf\xC3\xA9 na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                   "emoji \xF0\x9F\x98\x80 and \xF0\x90\x8D\x88", "x"};
    for (const std::string& utf8 : samples) {
        SCOPED_TRACE(utf8);
        const std::string utf16 = iconv_convert("UTF-16LE", "UTF-8", utf8);
        put8(kText1, utf8);
        const uint32_t n8 = static_cast<uint32_t>(utf8.size()), n16 = static_cast<uint32_t>(utf16.size());

        EXPECT_EQ(call("RtlMultiByteToUnicodeSize", {kOut, kText1, n8}), 0u);
        EXPECT_EQ(ld32(kOut), n16);
        fill(kText2, 0xCC, 256);
        EXPECT_EQ(call("RtlMultiByteToUnicodeN", {kText2, 256, kOut, kText1, n8}), 0u);
        EXPECT_EQ(ld32(kOut), n16);
        EXPECT_EQ(std::memcmp(host_ptr(kText2), utf16.data(), n16), 0);
        EXPECT_EQ(ld8(kText2 + n16), 0xCC);

        EXPECT_EQ(call("RtlUnicodeToMultiByteSize", {kOut, kText2, n16}), 0u);
        EXPECT_EQ(ld32(kOut), n8);
        const uint32_t back = kScratch + 0x3000;
        EXPECT_EQ(call("RtlUnicodeToMultiByteN", {back, 256, kOut, kText2, n16}), 0u);
        EXPECT_EQ(ld32(kOut), n8);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(back)), n8), utf8);

        if (utf8 == "x") {
            EXPECT_EQ(call("RtlUpcaseUnicodeToMultiByteN", {back, 256, kOut, kText2, n16}), 0u);
            EXPECT_EQ(ld8(back), 'X');
        }
    }
    // A short destination takes whole characters only: 6 bytes of "café" + one.
    put8(kText1, "caf\xC3\xA9");
    EXPECT_EQ(call("RtlMultiByteToUnicodeN", {kText2, 6, kOut, kText1, 5}), 0u);
    EXPECT_EQ(ld32(kOut), 6u);
    put16(kText2, u"a\U0001F600");
    EXPECT_EQ(call("RtlUnicodeToMultiByteN", {kText1, 3, kOut, kText2, 6}), 0u);
    EXPECT_EQ(ld32(kOut), 1u);  // the 4-byte character does not fit after 'a'

    // Zero-length input and a null destination with a maximum.
    EXPECT_EQ(call("RtlMultiByteToUnicodeN", {kText2, 16, kOut, kText1, 0}), kStatusUnsuccessful);
    EXPECT_EQ(ld32(kOut), 0u);
    EXPECT_EQ(call("RtlMultiByteToUnicodeN", {0, 16, kOut, kText1, 3}), kStatusInvalidParameter);
    EXPECT_EQ(call("RtlMultiByteToUnicodeN", {0, 0, kOut, kText1, 5}), 0u);
    EXPECT_EQ(ld32(kOut), 8u);
    EXPECT_EQ(call("RtlUnicodeToMultiByteN", {0, 4, kOut, kText2, 2}), kStatusInvalidParameter);
    // Input past mapped memory is refused.
    EXPECT_EQ(call("RtlMultiByteToUnicodeSize", {kOut, ram_end() - 2, 16}), kStatusAccessViolation);
}

}  // namespace
