// The guest formatter against the host's own snprintf: each case formats a
// guest argument list and the same values natively.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "kernel/guest_format.h"
#include "kernel_exports_fixture.h"

using namespace guest;

namespace {

class GuestFormatTest : public kernel_test::KernelExportsFixture {
protected:
    static constexpr uint32_t kArgs = kScratch + 0x1000;  // a multiple of 8
    static constexpr uint32_t kStrings = kScratch + 0x8000;

    // Builds a guest argument list the way a 32-bit caller lays it out.
    struct Args {
        uint32_t at = kArgs;
        uint32_t strings = kStrings;
        Args& w(uint32_t v) {
            st32(at, v);
            at += 4;
            return *this;
        }
        Args& q(uint64_t v) {
            at = (at + 7) & ~7u;
            st64(at, v);
            at += 8;
            return *this;
        }
        Args& d(double v) {
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            return q(bits);
        }
        Args& s(const char* text) {
            copy_in(strings, text, std::strlen(text) + 1);
            w(strings);
            strings += static_cast<uint32_t>(std::strlen(text) + 1);
            return *this;
        }
    };

    static std::string format(const char* fmt, size_t size = 1024) {
        std::vector<char> out(size + 1, '\x7F');
        size_t n = kernel::guest_vsnprintf(out.data(), size, fmt, kArgs);
        EXPECT_EQ(out[size], '\x7F') << "wrote past size";
        if (size == 0) return {};
        EXPECT_EQ(out[n], '\0');
        return std::string(out.data(), n);
    }
};

TEST_F(GuestFormatTest, ConversionsMatchTheHostFormatter) {
    char host[2048];
    struct Case {
        const char* guest_format;
        std::function<void(Args&)> args;
        std::function<int()> native;
    };
    const Case cases[] = {
        {"%d|%5d|%-5d|%05d|%+d|% d|%i", [](Args& a) { a.w(42).w(-42).w(7).w(-3).w(9).w(9).w(0x80000000); },
         [&] { return std::snprintf(host, sizeof host, "%d|%5d|%-5d|%05d|%+d|% d|%i", 42, -42, 7, -3, 9, 9, INT32_MIN); }},
        {"%x %X %#x %o %#o %u %lu", [](Args& a) { a.w(0xBEEF).w(0xBEEF).w(255).w(8).w(8).w(0xFFFFFFFF).w(5); },
         [&] { return std::snprintf(host, sizeof host, "%x %X %#x %o %#o %u %u", 0xBEEFu, 0xBEEFu, 255u, 8u, 8u, 0xFFFFFFFFu, 5u); }},
        {"[%.3d] [%8.3x] [%*d] [%*d] [%.*d] [%.*d] [%.d]", [](Args& a) { a.w(5).w(0xA).w(6).w(1).w(-6).w(2).w(4).w(3).w(-2).w(7).w(0); },
         [&] { return std::snprintf(host, sizeof host, "[%.3d] [%8.3x] [%*d] [%*d] [%.*d] [%.*d] [%.d]", 5, 0xAu, 6, 1, -6, 2, 4, 3, 0, 7, 0); }},
        {"%d %I64d %qd %I64X %llu %d", [](Args& a) { a.w(1).q(-1234567890123ll).q(1ll << 40).q(0xABCDEF0123ull).q(~0ull).w(3); },
         [&] { return std::snprintf(host, sizeof host, "%d %lld %lld %llX %llu %d", 1, -1234567890123ll, 1ll << 40, 0xABCDEF0123ull, ~0ull, 3); }},
        {"%hd %hhx %hu", [](Args& a) { a.w(0x12345).w(0x1FF).w(0xFFFF8000); },
         [&] { return std::snprintf(host, sizeof host, "%hd %hhx %hu", 0x12345, 0x1FF, 0xFFFF8000u); }},
        {"%s|%10s|%-10s|%.2s|%c%c", [](Args& a) { a.s("guest").s("right").s("left").s("cut").w('o').w(0x14B); },
         [&] { return std::snprintf(host, sizeof host, "%s|%10s|%-10s|%.2s|%c%c", "guest", "right", "left", "cut", 'o', 'K'); }},
        {"%e %E %f %g %G %5.2f %.0f %+.3e", [](Args& a) { a.d(1234.5).d(-0.00012).d(3.0).d(1e-10).d(2.5e20).d(3.14159).d(2.5).d(-7.0); },
         [&] { return std::snprintf(host, sizeof host, "%e %E %f %g %G %5.2f %.0f %+.3e", 1234.5, -0.00012, 3.0, 1e-10, 2.5e20, 3.14159, 2.5, -7.0); }},
        {"100%% %y|%600d|", [](Args& a) { a.w(77); },
         // A conversion longer than the 512-byte scratch buffer is cut to 511 characters.
         [&] { return std::snprintf(host, sizeof host, "100%% %%y|%.511s|", (std::string(598, ' ') + "77").c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest_format);
        Args a;
        c.args(a);
        int n = c.native();
        EXPECT_EQ(format(c.guest_format), std::string(host, static_cast<size_t>(n)));
    }
}

TEST_F(GuestFormatTest, SpecialConversionsAndTruncation) {
    Args().w(123456);
    EXPECT_EQ(format("%d", 4), "123");
    EXPECT_EQ(format("%d", 1), "");
    EXPECT_EQ(format("%d", 0), "");

    Args().w(0).d(3.14159);
    EXPECT_EQ(format("%s|%5.2f"), "(null)| 3.14");

    Args().w(0x1234).w(0xAB);
    EXPECT_EQ(format("%p %#p"), "00001234 0x0000ab");

    // %n stores the count so far and prints nothing; a pointer outside guest
    // memory is not written.
    const uint32_t count = kScratch + 0x10;
    st32(count, 0xFFFF);
    Args().w(7).w(count).w(0xFFFFFFF0);
    EXPECT_EQ(format("ab%dcd%nef%n"), "ab7cdef");
    EXPECT_EQ(ld32(count), 5u);

    // %qd takes a 64-bit value; a trailing lone percent prints itself.
    Args().q(0x100000000ll);
    EXPECT_EQ(format("%qd %"), "4294967296 %");

    // Text read from guest memory stops at the end of mapped memory.
    const uint32_t end = static_cast<uint32_t>(guest_heap_limit());
    fill(end - 3, 'z', 3);
    Args().w(end - 3);
    EXPECT_EQ(format("[%s]"), "[zzz]");
}

}  // namespace
