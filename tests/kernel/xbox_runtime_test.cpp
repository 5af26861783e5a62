// The second layer's run-time library, pool and object calls: time fields
// against the C library's calendar, string conversions against iconv, the
// status mapping, the memory scan, pool blocks and the object stubs.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kernel/kernel_layer.h"
#include "kernel/xbox_object_manager.h"
#include "kernel/xbox_pool.h"
#include "kernel/xbox_runtime.h"

namespace {

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// The expected time and weekday, from the C library's own calendar.
int64_t reference_time(const XboxTimeFields& f, int* weekday) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    const time_t t = timegm(&tm);
    *weekday = tm.tm_wday;
    return static_cast<int64_t>(t) * 10000000 + kEpochDelta + f.milliseconds * 10000LL;
}

TEST(TimeFields, ConvertLikeTheCalendarAndBack) {
    const XboxTimeFields cases[] = {
        {2005, 3, 1, 12, 0, 0, 0, 0},      {1601, 1, 1, 0, 0, 0, 0, 0},     {1969, 12, 31, 23, 59, 59, 999, 0},
        {1970, 1, 1, 0, 0, 0, 0, 0},       {2000, 2, 29, 6, 30, 15, 500, 0}, {1900, 2, 28, 1, 2, 3, 4, 0},
        {2100, 12, 31, 23, 59, 59, 999, 0}, {2024, 2, 29, 0, 0, 0, 1, 0},   {30827, 12, 31, 23, 59, 59, 999, 0},
    };
    for (const XboxTimeFields& f : cases) {
        int weekday = -1;
        const int64_t expected = reference_time(f, &weekday);
        int64_t t = -1;
        ASSERT_EQ(xbox_RtlTimeFieldsToTime(&f, &t), 1u) << f.year << "-" << f.month << "-" << f.day;
        EXPECT_EQ(t, expected) << f.year << "-" << f.month << "-" << f.day;
        XboxTimeFields back;
        std::memset(&back, 0x55, sizeof back);
        ASSERT_EQ(xbox_RtlTimeToTimeFields(&t, &back), 1u);
        XboxTimeFields want = f;
        want.weekday = static_cast<int16_t>(weekday);
        EXPECT_EQ(std::memcmp(&back, &want, sizeof want), 0) << f.year << "-" << f.month << "-" << f.day;
    }
    // The documented sample: a Tuesday, in last place.
    XboxTimeFields f{2005, 3, 1, 12, 0, 0, 0, 0};
    int64_t t = 0;
    xbox_RtlTimeFieldsToTime(&f, &t);
    XboxTimeFields back{};
    xbox_RtlTimeToTimeFields(&t, &back);
    EXPECT_EQ(back.weekday, 2);
}

TEST(TimeFields, FieldsOutOfRangeAreRefusedAndLeaveTheTime) {
    const XboxTimeFields cases[] = {
        {2005, 13, 1, 0, 0, 0, 0, 0}, {2005, 0, 1, 0, 0, 0, 0, 0},   {2005, 2, 29, 0, 0, 0, 0, 0},
        {1900, 2, 29, 0, 0, 0, 0, 0}, {2005, 4, 31, 0, 0, 0, 0, 0},  {2005, 1, 0, 0, 0, 0, 0, 0},
        {2005, 1, 1, 24, 0, 0, 0, 0}, {2005, 1, 1, 0, 60, 0, 0, 0},  {2005, 1, 1, 0, 0, 60, 0, 0},
        {2005, 1, 1, 0, 0, 0, 1000, 0}, {1600, 12, 31, 0, 0, 0, 0, 0}, {2005, 1, 1, -1, 0, 0, 0, 0},
        {30828, 1, 1, 0, 0, 0, 0, 0},
    };
    for (const XboxTimeFields& f : cases) {
        int64_t t = 0x1234;
        EXPECT_EQ(xbox_RtlTimeFieldsToTime(&f, &t), 0u) << f.year << "-" << f.month << "-" << f.day << " " << f.hour;
        EXPECT_EQ(t, 0x1234);
    }
    XboxTimeFields f{2005, 3, 1, 12, 0, 0, 0, 0};
    EXPECT_EQ(xbox_RtlTimeFieldsToTime(&f, nullptr), 0u);
    XboxTimeFields back;
    std::memset(&back, 0x55, sizeof back);
    const int64_t negative = -1;
    EXPECT_EQ(xbox_RtlTimeToTimeFields(&negative, &back), 0u);
    EXPECT_EQ(back.year, 0);
    EXPECT_EQ(back.weekday, 0);
}

XboxAnsiString ansi(const char* s) {
    XboxAnsiString a;
    a.length = static_cast<uint16_t>(std::strlen(s));
    a.maximum_length = a.length;
    a.buffer = const_cast<char*>(s);
    return a;
}

TEST(RuntimeStrings, EqualityComparesTheCountedBytes) {
    struct Case {
        const char *a, *b;
        uint8_t insensitive, equal;
    } const cases[] = {
        {"ABC", "abc", 1, 1}, {"ABC", "abc", 0, 0}, {"ABC", "ABC", 0, 1}, {"ABC", "ABCD", 1, 0},
        {"", "", 0, 1},       {"a[", "A{", 1, 0},   {"\xE9", "\xC9", 1, 0},  // only ASCII letters fold
    };
    for (const Case& k : cases) {
        XboxAnsiString a = ansi(k.a), b = ansi(k.b);
        EXPECT_EQ(xbox_RtlEqualString(&a, &b, k.insensitive), k.equal) << k.a << " / " << k.b;
    }
    // The counted length decides, not the terminator.
    XboxAnsiString a = ansi("abcX"), b = ansi("abcY");
    a.length = b.length = 3;
    EXPECT_EQ(xbox_RtlEqualString(&a, &b, 0), 1);
    EXPECT_EQ(xbox_RtlEqualString(&a, nullptr, 0), 0);
}

TEST(RuntimeStrings, InitialisationCountsTheText) {
    XboxAnsiString a;
    xbox_RtlInitAnsiString(&a, "hello");
    EXPECT_EQ(a.length, 5);
    EXPECT_EQ(a.maximum_length, 6);
    xbox_RtlInitAnsiString(&a, nullptr);
    EXPECT_EQ(a.length, 0);
    EXPECT_EQ(a.maximum_length, 0);
    EXPECT_EQ(a.buffer, nullptr);
    std::string long_text(70000, 'x');
    xbox_RtlInitAnsiString(&a, long_text.c_str());
    EXPECT_EQ(a.length, 0xFFFE);
    EXPECT_EQ(a.maximum_length, 0xFFFF);

    XboxUnicodeString u;
    xbox_RtlInitUnicodeString(&u, u"h\u00e9llo");
    EXPECT_EQ(u.length, 10);
    EXPECT_EQ(u.maximum_length, 12);
    std::u16string long_wide(40000, u'x');
    xbox_RtlInitUnicodeString(&u, long_wide.c_str());
    EXPECT_EQ(u.length, 0xFFFC);
    EXPECT_EQ(u.maximum_length, 0xFFFE);
}

// UTF-8 to UTF-16LE (or back) with iconv.
std::string iconv_convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 4 + 8, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

const char* const kTexts[] = {
    "abc", "h\xC3\xA9llo w\xC3\xB6rld", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
    "\xF0\x9F\x98\x80 and \xF0\x90\x80\x80", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
};

TEST(RuntimeStrings, ConversionsMatchIconv) {
    for (const char* text : kTexts) {
        const std::string utf16 = iconv_convert("UTF-16LE", "UTF-8", text);
        XboxAnsiString source = ansi(text);
        // Into a buffer of the caller's.
        std::vector<char16_t> buffer(2 * source.length + 2, u'\xAAAA');
        XboxUnicodeString wide{0, static_cast<uint16_t>(2 * buffer.size()), buffer.data()};
        ASSERT_EQ(xbox_RtlAnsiStringToUnicodeString(&wide, &source, 0), 0u) << text;
        ASSERT_EQ(wide.length, utf16.size()) << text;
        EXPECT_EQ(std::memcmp(wide.buffer, utf16.data(), utf16.size()), 0) << text;
        EXPECT_EQ(wide.buffer[wide.length / 2], 0);
        // And back, into an allocated one.
        XboxAnsiString narrow{};
        ASSERT_EQ(xbox_RtlUnicodeStringToAnsiString(&narrow, &wide, 1), 0u) << text;
        EXPECT_EQ(std::string(narrow.buffer, narrow.length), text);
        EXPECT_EQ(iconv_convert("UTF-8", "UTF-16LE", utf16), std::string(narrow.buffer, narrow.length));
        EXPECT_EQ(narrow.buffer[narrow.length], 0);
        EXPECT_EQ(xbox_ExQueryPoolBlockSize(narrow.buffer), narrow.length + 1u);
        xbox_ExFreePool(narrow.buffer);
        // Allocated: 2 x source length + 2 bytes.
        XboxUnicodeString allocated{};
        ASSERT_EQ(xbox_RtlAnsiStringToUnicodeString(&allocated, &source, 1), 0u);
        EXPECT_EQ(allocated.maximum_length, 2 * source.length + 2);
        EXPECT_EQ(xbox_ExQueryPoolBlockSize(allocated.buffer), 2u * source.length + 2);
        EXPECT_EQ(std::memcmp(allocated.buffer, utf16.data(), utf16.size()), 0);
        xbox_ExFreePool(allocated.buffer);
    }
}

TEST(RuntimeStrings, ConversionFailures) {
    XboxAnsiString source = ansi("hello");
    char16_t small[6];
    XboxUnicodeString wide{0, sizeof small - 1, small};  // one byte short of 12
    EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(&wide, &source, 0), 0x80000005u);
    EXPECT_EQ(wide.length, 0);
    EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(nullptr, &source, 1), 0xC000000Du);
    EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(&wide, nullptr, 1), 0xC000000Du);
    XboxAnsiString empty = ansi("");
    EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(&wide, &empty, 0), 0xC0000001u);
    // A source whose 16-bit form cannot be counted in 16 bits.
    std::string big(0x8000, 'a');
    XboxAnsiString huge = ansi(big.c_str());
    XboxUnicodeString out{};
    EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(&out, &huge, 1), 0xC000000Du);
    EXPECT_EQ(out.buffer, nullptr);
    // An ill-formed byte becomes the replacement character.
    XboxAnsiString bad = ansi("a\xFF" "b");
    char16_t room[8];
    XboxUnicodeString r{0, sizeof room, room};
    ASSERT_EQ(xbox_RtlAnsiStringToUnicodeString(&r, &bad, 0), 0u);
    EXPECT_EQ(r.length, 6);
    EXPECT_EQ(room[1], 0xFFFD);

    // 16 to 8 bits: the maximum must exceed the converted size.
    XboxUnicodeString u{};
    xbox_RtlInitUnicodeString(&u, u"h\u00e9");  // 3 bytes in UTF-8
    char three[3];
    XboxAnsiString n3{0, 3, three};
    EXPECT_EQ(xbox_RtlUnicodeStringToAnsiString(&n3, &u, 0), 0x80000005u);
    char four[4];
    XboxAnsiString n4{0, 4, four};
    ASSERT_EQ(xbox_RtlUnicodeStringToAnsiString(&n4, &u, 0), 0u);
    EXPECT_EQ(n4.length, 3);
    EXPECT_STREQ(four, "h\xC3\xA9");
}

TEST(RuntimeMemory, CompareMemoryUlongCountsWholeMatchingWords) {
    const uint32_t words[] = {7, 7, 7, 8, 7};
    struct Case {
        size_t length;
        uint32_t value;
        size_t result;
    } const cases[] = {
        {20, 7, 12}, {12, 7, 12}, {11, 7, 8}, {3, 7, 0}, {0, 7, 0}, {20, 8, 0}, {14, 7, 12},
    };
    for (const Case& k : cases)
        EXPECT_EQ(xbox_RtlCompareMemoryUlong(words, k.length, k.value), k.result) << k.length << " " << k.value;
    // Unaligned memory.
    uint8_t bytes[13] = {};
    EXPECT_EQ(xbox_RtlCompareMemoryUlong(bytes + 1, 12, 0), 12u);
    EXPECT_EQ(xbox_RtlCompareMemoryUlong(nullptr, 12, 0), 0u);
}

TEST(RuntimeStatus, NtStatusToDosErrorSamples) {
    struct Case {
        uint32_t status, error;
    } const cases[] = {
        {0, 0},          {0x103, 997},       {0x80000005, 234}, {0x80000006, 18},   {0xC0000001, 31},
        {0xC0000002, 120}, {0xC0000008, 6},  {0xC000000D, 87},  {0xC000000F, 2},    {0xC0000034, 2},
        {0xC0000011, 38},  {0xC0000017, 8},  {0xC0000021, 1455}, {0xC0000022, 5},   {0xC0000035, 183},
        {0xC000003A, 3},   {0xC000009A, 1450}, {0xC00000BB, 50}, {0xC0000120, 1223}, {0xC0000005, 317},
        {0x00000102, 317},
    };
    testing::internal::CaptureStderr();
    for (const Case& k : cases) EXPECT_EQ(xbox_RtlNtStatusToDosError(k.status), k.error) << std::hex << k.status;
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("RtlNtStatusToDosError: unmapped status 0xC0000005"), std::string::npos) << text;
}

TEST(RuntimeReports, RipNamesEveryPartAndPrintsNullsAsQuestionMarks) {
    testing::internal::CaptureStderr();
    xbox_RtlRip("XapiFoo", nullptr, "bad handle");
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("ERROR [RTL"), std::string::npos) << text;
    EXPECT_NE(text.find("RtlRip: XapiFoo - ?: bad handle"), std::string::npos) << text;
    char buffer[8];
    EXPECT_EQ(xbox_RtlSnprintf(buffer, sizeof buffer, "%d-%s", 123456, "abc"), 10);
    EXPECT_STREQ(buffer, "123456-");
}

TEST(PoolBlocks, ZeroedSizedAndOnlyOursAreFreed) {
    auto* a = static_cast<uint8_t*>(xbox_ExAllocatePoolWithTag(100, 0x6C6F6F50));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], 0);
    EXPECT_EQ(xbox_ExQueryPoolBlockSize(a), 100u);
    EXPECT_EQ(xbox_ExQueryPoolBlockSize(a + 1), 0u);
    EXPECT_EQ(xbox_ExQueryPoolBlockSize(nullptr), 0u);
    int local = 0;
    xbox_ExFreePool(&local);  // not a block: ignored
    xbox_ExFreePool(nullptr);
    xbox_ExFreePool(a);
    EXPECT_EQ(xbox_ExQueryPoolBlockSize(a), 0u);
    void* zero = xbox_ExAllocatePool(0);
    EXPECT_NE(zero, nullptr);
    EXPECT_EQ(xbox_ExQueryPoolBlockSize(zero), 0u);
    xbox_ExFreePool(zero);
}

TEST(ObjectManager, HandlesAreTheirOwnObjectsAndNamesAreNotFound) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(xbox_ObReferenceObjectByHandle(0x1234, nullptr, nullptr), 0xC000000Du);
    EXPECT_EQ(xbox_ObReferenceObjectByHandle(0, nullptr, &object), 0xC0000008u);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(xbox_ObReferenceObjectByHandle(~platform::Handle{0}, nullptr, &object), 0xC0000008u);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(xbox_ObReferenceObjectByHandle(0x1234, nullptr, &object), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object), 0x1234u);

    char name[] = "\\Device\\Foo";
    XboxAnsiString s{8, 12, name};
    testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_ObReferenceObjectByName(&s, 0, nullptr, nullptr, &object), 0xC0000034u);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(object, nullptr);
    EXPECT_NE(text.find("'\\Device\\' (not found"), std::string::npos) << text;
    EXPECT_EQ(xbox_ObReferenceObjectByName(&s, 0, nullptr, nullptr, nullptr), 0xC000000Du);
}

// The run-time library's ordinals resolve in the layer's table, except the
// exception calls, which have no host counterpart here.
TEST(RuntimeTable, TheLayersOrdinalsResolve) {
    xbox_KernelLayerReset();
    for (uint32_t ordinal : {14u, 15u, 17u, 23u, 246u, 247u, 250u, 251u, 260u, 269u, 279u, 289u, 290u, 301u, 304u,
                             305u, 308u, 352u, 361u, 362u, 363u, 364u})
        EXPECT_NE(xbox_ResolveKernelOrdinal(ordinal), nullptr) << ordinal;
}

}  // namespace
