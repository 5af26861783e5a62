// The guest memory layout: loading a synthetic executable, refusing corrupt
// ones without overrunning anything and warning about the doubtful ones it
// accepts, the aliases and apertures of the map, the AC97 write trap, the APU
// registers with and without an audio processor, the page services.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/guest_heap.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

using testing_support::MemoryLayoutFixture;
using testing_support::XbeBuilder;
using namespace guest;

namespace {

struct ThunkRecord {
    int calls = 0;
    uint32_t address = 0;
    uint32_t count = 0;
};
ThunkRecord g_thunks;

void record_thunks(uint32_t address, uint32_t count) {
    g_thunks.calls++;
    g_thunks.address = address;
    g_thunks.count = count;
}
// Aliased views and trapped pages change memory behind the compiler's back:
// make it read memory again.
void reload() { std::atomic_signal_fence(std::memory_order_seq_cst); }

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
    return v;
}

class MemoryLayoutTest : public MemoryLayoutFixture {
protected:
    void SetUp() override {
        g_thunks = {};
        MemoryLayoutFixture::SetUp();
        memory_layout_hooks().set_thunk_table = record_thunks;
    }
    void TearDown() override {
        MemoryLayoutFixture::TearDown();
        for (const char* v : {"RECOMP_AC97_READY", "RECOMP_TRAP_NULL"}) platform::env_set(v, nullptr);
        platform::env_reset_cache();
    }

    // Runs the init with stderr captured.
    int32_t init(const std::vector<uint8_t>& image, std::string* log = nullptr) { return init_layout(image, log); }

    static bool guest_equals(uint32_t a, const std::vector<uint8_t>& want) {
        return std::memcmp(host_ptr(a), want.data(), want.size()) == 0;
    }
    static bool guest_zero(uint32_t a, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (ld8(a + uint32_t(i)) != 0) return false;
        return true;
    }
};

TEST_F(MemoryLayoutTest, LoadsSectionsHeaderImportsAndBootThread) {
    XbeBuilder b;
    auto text = bytes(0x1800, 1), data = bytes(0x2000, 3), tail = bytes(0x100, 5);
    b.add_section(".text", 0x11000, 0x1800, text, XbeBuilder::kExecutable);
    b.add_section("D3D", 0x40000, 0x3000, data, XbeBuilder::kExecutable);
    // Its virtual range covers the end of .data: the zero fill beyond its raw
    // size must overwrite what .data put there.
    b.add_section(".bss", 0x41000, 0x4000, tail);
    b.kernel_imports({49, 156, 187, 255});
    b.tls({0x11, 0x22, 0x33, 0x44, 0x55}, 0x20);
    std::vector<uint8_t> image = b.build();

    std::string log;
    ASSERT_EQ(init(image, &log), 1) << log;

    EXPECT_EQ(guest_base, xbox_GuestBase());
    EXPECT_EQ(xbox_GetRamSize(), 64u << 20);
    // Header at the base address, sections at their addresses.
    std::vector<uint8_t> header(image.begin(), image.begin() + b.layout().size_of_headers);
    EXPECT_TRUE(guest_equals(0x10000, header));
    EXPECT_TRUE(guest_equals(0x11000, text));
    EXPECT_TRUE(guest_equals(0x40000, std::vector<uint8_t>(data.begin(), data.begin() + 0x1000)));
    EXPECT_TRUE(guest_equals(0x41000, tail));
    EXPECT_TRUE(guest_zero(0x41100, 0x4000 - 0x100));
    // Executable sections span the code range.
    EXPECT_EQ(exec_range.lo, 0x11000u);
    EXPECT_EQ(exec_range.hi, 0x43000u);
    // The import table is registered where the image says, with its length.
    EXPECT_EQ(g_thunks.calls, 1);
    EXPECT_EQ(g_thunks.address, 0x10000 + b.layout().thunk_table);
    EXPECT_EQ(g_thunks.count, 4u);
    EXPECT_EQ(ld32(g_thunks.address), 0x80000000u | 49);

    // Boot thread: stack, TIB, TLS.
    GuestContext& c = ctx();
    EXPECT_EQ(c.esp, kBootEsp);
    uint32_t t = c.fs_base;
    EXPECT_EQ(ld32(t + 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(ld32(t + 0x08), kBootStackLimit);
    EXPECT_EQ(ld32(t + 0x18), t);
    EXPECT_EQ(ld32(t + 0x20), kProcessorBlock);
    EXPECT_EQ(ld32(t + 0x28), kFakeThreadObject);
    EXPECT_EQ(ld32(kFakeThreadObject + 0x28), kRwDataAddress);
    // TLS: 5 raw + 32 zero-fill bytes -> S = 48; the index slot at the block
    // start points at the data area; fs:[4] + 4 x index reaches the slot.
    EXPECT_EQ(xbox_Layout().tls_block_size, 52u);
    EXPECT_EQ(ld32(kBootTlsBlock), kBootTlsData);
    EXPECT_EQ(ld8(kBootTlsBlock + 4), 0x55);
    uint32_t anchor = ld32(t + 4);
    EXPECT_EQ(anchor, kBootTlsBlock + 4 + 48);
    EXPECT_EQ(anchor + 4 * uint32_t(-(52 / 4)), kBootTlsBlock);
    EXPECT_NE(log.find("  TLS: 52-byte block at 0x00770000, fs:[4] = 0x00770034 (index will be -13)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  Loaded 3/3 sections (14592 bytes total)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  [ 1] D3D          VA=0x00040000 vsize=12288    raw=0x"), std::string::npos) << log;
    EXPECT_NE(log.find("  Kernel thunks: 4 entries at Xbox VA 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("xbox_MemoryLayoutInit: complete\n"), std::string::npos);
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;  // a sound image draws no warning
}

TEST_F(MemoryLayoutTest, DebugKeyAndHeaderSizeFallback) {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, bytes(0x1000, 9), XbeBuilder::kExecutable);
    b.kernel_imports({1, 2}, /*debug=*/true);
    std::vector<uint8_t> image = b.build();
    XbeBuilder::put32(image, XbeBuilder::kOffSizeOfHeaders, 0);  // falls back to 4096 bytes
    std::string log;
    ASSERT_EQ(init(image, &log), 1);
    EXPECT_EQ(g_thunks.count, 2u);
    EXPECT_EQ(g_thunks.address, 0x10000 + b.layout().thunk_table);
    EXPECT_NE(log.find("  XBE header: 4096 bytes at"), std::string::npos) << log;
    EXPECT_NE(log.find("  WARNING: SizeOfHeaders 0 is not in 1..65536; 4096 header bytes loaded\n"), std::string::npos)
        << log;
    EXPECT_TRUE(guest_equals(0x10000, std::vector<uint8_t>(image.begin(), image.begin() + 4096)));
}

// Corrupt images: the address space is still built, nothing outside the
// image is read and nothing outside RAM is written.
struct CorruptCase {
    const char* name;
    std::function<void(const XbeBuilder&, std::vector<uint8_t>&)> corrupt;
    const char* expect_log;  // a line that must appear (null: none)
    int thunk_calls;
};

class CorruptImageTest : public MemoryLayoutTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptImageTest, FailsCleanly) {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x2000, bytes(0x2000, 1), XbeBuilder::kExecutable);
    b.add_section(".data", 0x20000, 0x1000, bytes(0x800, 2));
    b.kernel_imports({49, 156});
    b.tls({1, 2, 3, 4}, 16);
    std::vector<uint8_t> image = b.build();
    GetParam().corrupt(b, image);
    std::string log;
    ASSERT_EQ(init(image, &log), 1) << log;
    if (GetParam().expect_log) {
        EXPECT_NE(log.find(GetParam().expect_log), std::string::npos) << log;
    }
    EXPECT_EQ(g_thunks.calls, GetParam().thunk_calls) << log;
    EXPECT_NE(log.find("xbox_MemoryLayoutInit: complete\n"), std::string::npos);
}

const CorruptCase kCorruptCases[] = {
    {"RawDataOneBytePastEnd",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         im.resize(b.layout().section_raw[1] + 0x800 - 1);
     },
     "  ERROR: 1 section(s) had no data in the image", 1},
    {"RawAddressFarPastEnd",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, b.section_header(0) + XbeBuilder::kSecRawAddress, 0xFFFFFF00);
     },
     "raw data 0xFFFFFF00+8192 runs past the", 1},
    {"VirtualSizeWraps",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, b.section_header(1) + XbeBuilder::kSecVirtualSize, 0xFFFFF000);
     },
     "  WARNING: section 1 (.data) VA=0x00020000 vsize=4294963200 does not fit in guest RAM -- skipped\n", 1},
    {"SectionEndsAbove64MB",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, b.section_header(1) + XbeBuilder::kSecVirtualAddress, 0x3FFF000);
         XbeBuilder::put32(im, b.section_header(1) + XbeBuilder::kSecVirtualSize, 0x2000);
     },
     "does not fit in guest RAM -- skipped", 1},
    {"RawSizeWraps",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, b.section_header(1) + XbeBuilder::kSecRawAddress, 0x100);
         XbeBuilder::put32(im, b.section_header(1) + XbeBuilder::kSecRawSize, 0xFFFFFFF0);
     },
     "  [ 1] .data        VA=0x00020000 vsize=4096     raw=0x00000100 rsize=4294967280\n", 1},
    {"AbsurdSectionCount",
     [](const XbeBuilder&, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, XbeBuilder::kOffNumberOfSections, 0xFFFFFFFF);
     },
     "  XBE sections: 64 (headers at file offset", 1},
    {"SixtyFiveSections",
     [](const XbeBuilder&, std::vector<uint8_t>& im) { XbeBuilder::put32(im, XbeBuilder::kOffNumberOfSections, 65); },
     "  WARNING: the image declares 65 sections; only the first 64 are loaded\n", 1},
    {"SizeOfHeadersAbove64K",
     [](const XbeBuilder&, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, XbeBuilder::kOffSizeOfHeaders, 0x10001);
     },
     "  WARNING: SizeOfHeaders 65537 is not in 1..65536; 4096 header bytes loaded\n", 1},
    {"HeaderCutShort",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) { im.resize(b.layout().size_of_headers - 16); },
     "bytes, cut short inside its ", 1},
    {"ThunkTableUnaligned",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, XbeBuilder::kOffKernelThunkAddress,
                           (XbeBuilder::kBaseAddress + b.layout().thunk_table + 2) ^ XbeBuilder::kThunkKeyRetail);
     },
     "  WARNING: kernel thunk table at 0x", 1},
    {"ThunkTableOutsideSmallRam",
     [](const XbeBuilder&, std::vector<uint8_t>& im) {
         xbox_SetRamSize(16u << 20);
         XbeBuilder::put32(im, XbeBuilder::kOffKernelThunkAddress, 0x2000000 ^ XbeBuilder::kThunkKeyRetail);
     },
     "  WARNING: kernel thunk table at 0x02000000 lies outside the 16 MB of guest RAM\n", 1},
    {"TlsEndBelowStart",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         uint32_t start = XbeBuilder::get32(im, b.layout().tls_directory + 0);
         XbeBuilder::put32(im, b.layout().tls_directory + 4, start - 4);
     },
     "  WARNING: TLS template ends at 0x", 1},
    {"SectionHeadersBeforeImage",
     [](const XbeBuilder&, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, XbeBuilder::kOffSectionHeadersAddress, 0x100);
     },
     "  Loaded 0/2 sections (0 bytes total)\n", 1},
    {"SectionHeadersPastEnd",
     [](const XbeBuilder&, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, XbeBuilder::kOffSectionHeadersAddress, 0xFFFFFFF0);
     },
     "  Loaded 0/2 sections (0 bytes total)\n", 1},
    {"HugeNameAddress",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, b.section_header(0) + XbeBuilder::kSecNameAddress, 0xFFFFFFF0);
     },
     "  [ 0] ?            VA=0x00011000", 1},
    {"NameWithoutTerminatorAtImageEnd",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         size_t n = im.size();
         std::memset(im.data() + n - 64, 'A', 64);
         XbeBuilder::put32(im, b.section_header(0) + XbeBuilder::kSecNameAddress,
                           XbeBuilder::kBaseAddress + uint32_t(n) - 64);
     },
     "  [ 0] AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA VA=0x00011000", 1},
    {"ThunkAddressOutOfRange",
     [](const XbeBuilder&, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, XbeBuilder::kOffKernelThunkAddress, 0x12345678);
     },
     "  WARNING: kernel thunk VA 0x", 0},
    {"ThunkTableWithoutTerminatorAtRamEnd",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         // The last page of RAM holds non-zero words up to its end: the count
         // stops at the end of RAM, not at a terminator.
         uint32_t h = b.section_header(1);
         XbeBuilder::put32(im, h + XbeBuilder::kSecVirtualAddress, 0x3FFF000);
         XbeBuilder::put32(im, h + XbeBuilder::kSecVirtualSize, 0x1000);
         XbeBuilder::put32(im, h + XbeBuilder::kSecRawAddress, b.layout().section_raw[0]);
         XbeBuilder::put32(im, h + XbeBuilder::kSecRawSize, 0x1000);
         std::memset(im.data() + b.layout().section_raw[0], 0xFF, 0x1000);
         XbeBuilder::put32(im, XbeBuilder::kOffKernelThunkAddress, 0x3FFFF00 ^ XbeBuilder::kThunkKeyRetail);
     },
     "  Kernel thunks: 64 entries at Xbox VA 0x03FFFF00\n", 1},
    {"TlsZeroFillHuge",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, b.layout().tls_directory + 16, 0xFFFFFFF0);
     },
     "does not fit the 65536-byte block at 0x00770000; no TLS\n", 1},
    {"TlsTemplateOutsideRam",
     [](const XbeBuilder& b, std::vector<uint8_t>& im) {
         XbeBuilder::put32(im, b.layout().tls_directory + 0, 0x3FFFFF0);
         XbeBuilder::put32(im, b.layout().tls_directory + 4, 0x4000100);
     },
     "no TLS\n", 1},
    {"TlsDirectoryOutsideRam",
     [](const XbeBuilder&, std::vector<uint8_t>& im) { XbeBuilder::put32(im, XbeBuilder::kOffTlsAddress, 0xFFFFFFF8); },
     "  WARNING: TLS directory at 0xFFFFFFF8 is not in guest RAM; no TLS\n", 1},
    {"TruncatedToHalfHeader",
     [](const XbeBuilder&, std::vector<uint8_t>& im) { im.resize(0x100); },
     "  WARNING: the image is 256 bytes, cut short inside its 348-byte header; the missing fields read as 0\n", 0},
    {"Empty",
     [](const XbeBuilder&, std::vector<uint8_t>& im) { im.clear(); },
     "  XBE header: 0 bytes at", 0},
};

INSTANTIATE_TEST_SUITE_P(Images, CorruptImageTest, ::testing::ValuesIn(kCorruptCases),
                         [](const ::testing::TestParamInfo<CorruptCase>& i) { return std::string(i.param.name); });

std::vector<uint8_t> small_image() {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, bytes(0x1000, 1), XbeBuilder::kExecutable);
    b.kernel_imports({49});
    return b.build();
}

TEST_F(MemoryLayoutTest, MirrorsAliasRamAndTheTiledApertureAliasesTheWindow) {
    ASSERT_EQ(init(small_image()), 1);
    const uint32_t r = static_cast<uint32_t>(xbox_GetRamSize());
    // Every mirror sees RAM, both ways.
    st32(0x123450, 0xCAFEF00D);
    reload();
    for (uint32_t i = 1; i <= 28; ++i) EXPECT_EQ(ld32(i * r + 0x123450), 0xCAFEF00Du) << "mirror " << i;
    st32(28 * r + 0x200000, 0x600DD00D);
    reload();
    EXPECT_EQ(ld32(0x200000), 0x600DD00Du);
    // The tiled aperture is the contiguous window.
    st32(0xF0000010, 0x11223344);
    reload();
    EXPECT_EQ(ld32(0x80000010), 0x11223344u);
    st32(0x87FFFFFC, 0x55667788);
    reload();
    EXPECT_EQ(ld32(0xF7FFFFFC), 0x55667788u);
    // The probe of the alias check left the window as it was.
    EXPECT_EQ(ld32(0x80001000), 0u);
    // The apertures are where the map puts them, zeroed and writable.
    const XboxMemoryLayout& l = xbox_Layout();
    EXPECT_EQ(l.nv2a, host_ptr(0xFD000000));
    EXPECT_EQ(l.mcpx, host_ptr(0xFE800000));
    EXPECT_EQ(l.flash, host_ptr(0xFF000000));
    EXPECT_EQ(l.contiguous, host_ptr(0x80000000));
    EXPECT_EQ(l.tiled, host_ptr(0xF0000000));
    EXPECT_TRUE(l.contiguous_is_view);
    EXPECT_EQ(ld32(0xFDFFFFFC), 0u);
    st32(0xFEFFFFFC, 1);
    st32(0xFF0FFFFC, 1);
    // The kernel's PE header page.
    EXPECT_EQ(ld32(0x8001003C), 0x80u);
    platform::Region region;
    platform::AddressSpace* space = xbox_AddressSpace();
    ASSERT_NE(space, nullptr);
    EXPECT_TRUE(space->query(0xFD000000, &region));
    EXPECT_EQ(region.offset, 0xFD000000u);
    EXPECT_EQ(region.size, 16u << 20);
    EXPECT_FALSE(space->query(0xFE000000, &region));  // synthetic kernel addresses stay unmapped
    EXPECT_FALSE(space->query(0x74000000, &region));  // above the last mirror
    EXPECT_EQ(xbox_IsRamAddress(0xFFFF), 0);
    EXPECT_EQ(xbox_IsRamAddress(0x10000), 1);
    EXPECT_EQ(xbox_IsRamAddress(r + 0xFFFF), 1);
    EXPECT_EQ(xbox_IsRamAddress(r + 0x10000), 0);
}

TEST_F(MemoryLayoutTest, WithLargerRamAMirrorNeverReplacesTheContiguousWindow) {
    xbox_SetRamSize(128u << 20);
    std::string log;
    ASSERT_EQ(init(small_image(), &log), 1);
    EXPECT_EQ(xbox_GetRamSize(), 128u << 20);
    EXPECT_NE(xbox_Layout().mirrors[14], nullptr);  // mirror 15: 0x78000000..0x80000000
    EXPECT_EQ(xbox_Layout().mirrors[15], nullptr);  // mirror 16 would land on the window
    EXPECT_NE(log.find("  Mirror 16: skipped, overlaps the contiguous window at 0x80000000\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("  RAM mirror: 27/28 views mapped (covers 3584 MB)\n"), std::string::npos) << log;
    st32(0x100, 0xABCD);
    reload();
    EXPECT_EQ(ld32(0x78000100), 0xABCDu);
    EXPECT_EQ(ld32(0x80000100), 0u);  // the window is still its own memory
    st32(0xF0000100, 7);
    reload();
    EXPECT_EQ(ld32(0x80000100), 7u);
    EXPECT_EQ(ld32(0x88000100), 0xABCDu);  // mirror 17
}

TEST_F(MemoryLayoutTest, DebugProtections) {
    platform::env_set("RECOMP_TRAP_NULL", "1");
    std::string log;
    ASSERT_EQ(init(small_image(), &log), 1);
    platform::env_set("RECOMP_TRAP_NULL", nullptr);
    EXPECT_NE(log.find("  guest page 0 is PAGE_NOACCESS (null dereferences fault)\n"), std::string::npos) << log;
    platform::AddressSpace* space = xbox_AddressSpace();
    EXPECT_EQ(space->page_protection(0), platform::Protect::None);
    EXPECT_EQ(space->page_protection(0x4000), platform::Protect::ReadWrite);  // the TIB stays usable

    ::testing::internal::CaptureStderr();
    xbox_ProtectMirrors();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  Mirrors: 28/28 made read-only (debug)\n");
    const uint32_t r = static_cast<uint32_t>(xbox_GetRamSize());
    EXPECT_EQ(space->page_protection(r + 0x1000), platform::Protect::Read);
    EXPECT_EQ(space->page_protection(28 * r + r - 1), platform::Protect::Read);
    EXPECT_EQ(space->page_protection(0x1000), platform::Protect::ReadWrite);
}

TEST_F(MemoryLayoutTest, UnusableRamSizeIsRefused) {
    xbox_SetRamSize(0x123456);
    std::string log;
    EXPECT_EQ(init(small_image(), &log), 0);
    EXPECT_EQ(xbox_GuestBase(), nullptr);
    EXPECT_NE(log.find("is not usable"), std::string::npos) << log;
}

TEST_F(MemoryLayoutTest, InitIsOnceUntilShutdown) {
    std::vector<uint8_t> image = small_image();
    ASSERT_EQ(init(image), 1);
    std::string log;
    EXPECT_EQ(init(image, &log), 0);
    EXPECT_EQ(log, "xbox_MemoryLayoutInit: already initialized\n");
    uint32_t top = xbox_HeapAlloc(64, 16);
    EXPECT_NE(top, 0u);
    st32(0x200000, 42);

    ::testing::internal::CaptureStderr();
    xbox_MemoryLayoutShutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "xbox_MemoryLayoutShutdown: released\n");
    EXPECT_EQ(xbox_GetRamSize(), 0u);
    EXPECT_EQ(guest_base, nullptr);
    EXPECT_EQ(exec_range.hi, 0u);

    ctx() = kContextTemplate;
    ASSERT_EQ(init(image), 1);
    EXPECT_EQ(ld32(0x200000), 0u);  // fresh RAM
    EXPECT_EQ(xbox_HeapAlloc(64, 16), top);  // a fresh heap
    EXPECT_EQ(g_thunks.calls, 2);
}

TEST_F(MemoryLayoutTest, Ac97WriteTrapCompletesChannelResets) {
    platform::env_set("RECOMP_AC97_READY", "1");
    std::string log;
    ASSERT_EQ(init(small_image(), &log), 1);
    EXPECT_NE(log.find("  AC97: bus-master writes trapped at 0xFEC00000 (channel reset completes on write)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ld32(0xFEC00130) & 0x100, 0x100u);  // codec ready

    // The write goes through the trap: its channel-reset bit is completed at
    // once, its other bits and every other write to the page land.
    st8(0xFEC0011B, 0x02);
    reload();
    EXPECT_EQ(ld8(0xFEC0011B), 0);
    st8(0xFEC0016B, 0x13);
    reload();
    EXPECT_EQ(ld8(0xFEC0016B), 0x11);
    st32(0xFEC00200, 0xDEADBEEF);
    reload();
    EXPECT_EQ(ld32(0xFEC00200), 0xDEADBEEFu);
    // The page is closed again after each write.
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0xFEC00000), platform::Protect::Read);
    // Pages next to it are plain memory.
    st8(0xFEC0111B, 0x02);
    reload();
    EXPECT_EQ(ld8(0xFEC0111B), 0x02);
}

// The APU registers without an audio processor model: closing them would
// leave every access (the game's, a peek's, a watch's) a fatal fault, so they
// stay plain memory, and the mapped-range queries say so.
TEST_F(MemoryLayoutTest, WithoutAnAudioProcessorTheApuRegistersStayPlainMemory) {
    platform::env_set("RECOMP_AC97_READY", "1");
    std::string log;
    ASSERT_EQ(init(small_image(), &log), 1);
    EXPECT_NE(log.find("  APU: no audio processor model; 0xFE800000..0xFE830000 stay plain memory\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("trapped for MMIO"), std::string::npos) << log;
    EXPECT_EQ(xbox_ApuTrapped(), 0);
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0xFE800000), platform::Protect::ReadWrite);
    EXPECT_TRUE(xbox_IsMappedDword(0xFE800000));
    EXPECT_TRUE(xbox_IsMappedRange(0xFE82FFF0, 0x20));
    st32(0xFE800010, 0x1234);
    EXPECT_EQ(ld32(0xFE800010), 0x1234u);
}

struct ApuRecord {
    int calls = 0;
    uint32_t guest_address = 0;
    bool write = false;
};
ApuRecord g_apu;

// A stand-in audio processor: notes the access and opens the page, so the
// faulting instruction runs again and lands in memory.
bool fake_apu(void*, void* host_address, uint32_t guest_address, bool write) {
    g_apu.calls++;
    g_apu.guest_address = guest_address;
    g_apu.write = write;
    uintptr_t page = reinterpret_cast<uintptr_t>(host_address) & ~uintptr_t(0xFFF);
    return xbox_ProtectPages(reinterpret_cast<void*>(page), 0x1000, platform::Protect::ReadWrite);
}

TEST_F(MemoryLayoutTest, AnAudioProcessorTrapsItsRegistersAndTheQueriesLeaveThemOut) {
    g_apu = {};
    memory_layout_hooks().apu_access = fake_apu;
    platform::env_set("RECOMP_AC97_READY", "1");
    std::string log;
    ASSERT_EQ(init(small_image(), &log), 1);
    EXPECT_NE(log.find("  APU: 0xFE800000..0xFE830000 trapped for MMIO (GP/EP DSP memory left as RAM)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(xbox_ApuTrapped(), 1);
    platform::AddressSpace* space = xbox_AddressSpace();
    EXPECT_EQ(space->page_protection(0xFE800000), platform::Protect::None);
    EXPECT_EQ(space->page_protection(0xFE82F000), platform::Protect::None);
    EXPECT_EQ(space->page_protection(0xFE830000), platform::Protect::ReadWrite);
    // Runtime code must not read trapped registers directly.
    EXPECT_FALSE(xbox_IsMappedDword(0xFE800000));
    EXPECT_FALSE(xbox_IsMappedDword(0xFE82FFFC));
    EXPECT_FALSE(xbox_IsMappedRange(0xFE82FFF0, 0x20));
    EXPECT_TRUE(xbox_IsMappedDword(0xFE830000));
    EXPECT_TRUE(xbox_IsMappedDword(0xFEC00130));

    // A fault there reaches the model with the guest address.
    st32(0xFE812344, 0xA5A5);
    reload();
    EXPECT_EQ(g_apu.calls, 1);
    EXPECT_EQ(g_apu.guest_address, 0xFE812344u);
    EXPECT_TRUE(g_apu.write);
    EXPECT_EQ(ld32(0xFE812344), 0xA5A5u);
}

// RECOMP_TRAP_NULL closes guest page 0; a TLS template that claims to lie
// there (it belongs to the loaded image, at 0x10000 or above) is refused
// instead of being copied from the closed page.
TEST_F(MemoryLayoutTest, TlsTemplateBelowTheImageIsRefused) {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, bytes(0x1000, 1), XbeBuilder::kExecutable);
    b.kernel_imports({49});
    b.tls({1, 2, 3, 4}, 16);
    std::vector<uint8_t> image = b.build();
    XbeBuilder::put32(image, b.layout().tls_directory + 0, 0x100);
    XbeBuilder::put32(image, b.layout().tls_directory + 4, 0x140);
    for (const char* trap : {"1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(trap ? "page 0 trapped" : "page 0 open");
        platform::env_set("RECOMP_TRAP_NULL", trap);
        ctx() = kContextTemplate;
        std::string log;
        ASSERT_EQ(init(image, &log), 1);
        EXPECT_NE(log.find("  WARNING: TLS template 0x00000100..0x00000140 with 16 zero-fill bytes does not fit"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(xbox_Layout().tls_built);
        xbox_MemoryLayoutShutdown();
    }
}

// Sections over what the runtime keeps in guest RAM (its records from
// 0x740000, the boot stack, the heap) are loaded as the image asks, with one
// warning each.
TEST_F(MemoryLayoutTest, SectionsOverTheRuntimesOwnMemoryAreLoadedWithAWarning) {
    XbeBuilder b;
    auto rec = bytes(0x100, 11), stack = bytes(0x100, 13), heap = bytes(0x100, 17);
    b.add_section(".text", 0x11000, 0x1000, bytes(0x1000, 1), XbeBuilder::kExecutable);
    b.add_section(".rec", 0x73F000, 0x1100, rec);  // runs 0x100 bytes into the records
    b.add_section(".stk", 0x800000, 0x100, stack);
    b.add_section(".heap", 0x1000000, 0x100, heap);
    b.kernel_imports({49});
    std::string log;
    ASSERT_EQ(init(b.build(), &log), 1);
    EXPECT_NE(log.find("  WARNING: section 1 (.rec) VA=0x0073F000..0x00740100 overlaps the runtime's kernel data, "
                       "thread object, processor block and TLS block at 0x00740000..0x00780000; loaded anyway\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  WARNING: section 2 (.stk) VA=0x00800000..0x00800100 overlaps the runtime's boot stack at "
                       "0x00780000..0x00F80000; loaded anyway\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  WARNING: section 3 (.heap) VA=0x01000000..0x01000100 overlaps the runtime's heap at "
                       "0x00F80000..0x04000000; loaded anyway\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("section 0 (.text)"), std::string::npos) << log;
    EXPECT_NE(log.find("  Loaded 4/4 sections"), std::string::npos) << log;
    EXPECT_TRUE(guest_equals(0x73F000, rec));
    EXPECT_TRUE(guest_equals(0x800000, stack));
    EXPECT_TRUE(guest_equals(0x1000000, heap));
}

// An import table with no terminator: the count stops at 378 entries.
TEST_F(MemoryLayoutTest, UnterminatedImportTableStopsAt378Entries) {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, bytes(0x1000, 1), XbeBuilder::kExecutable);
    b.add_section(".idata", 0x30000, 0x1000, std::vector<uint8_t>(0x1000, 0xFF));  // 1024 non-zero words
    std::vector<uint8_t> image = b.build();
    XbeBuilder::put32(image, XbeBuilder::kOffKernelThunkAddress, 0x30000 ^ XbeBuilder::kThunkKeyRetail);
    std::string log;
    ASSERT_EQ(init(image, &log), 1);
    EXPECT_EQ(g_thunks.calls, 1);
    EXPECT_EQ(g_thunks.address, 0x30000u);
    EXPECT_EQ(g_thunks.count, 378u);
    EXPECT_NE(log.find("  Kernel thunks: 378 entries at Xbox VA 0x00030000\n"), std::string::npos) << log;
}

// Every read of an image cut short stays inside it. Each cut is copied to a
// heap block of exactly its size, so the sanitizer build catches a read one
// byte past the end: every length up to the end of the header area (the image
// header, section headers and names, TLS directory, import table), then cuts
// inside the sections' raw data.
TEST_F(MemoryLayoutTest, ImagesCutShortAreNeverReadPastTheirEnd) {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, bytes(0x1000, 1), XbeBuilder::kExecutable);
    b.add_section(".data", 0x20000, 0x800, bytes(0x800, 2));
    b.kernel_imports({49, 156});
    b.tls({1, 2, 3, 4}, 16);
    const std::vector<uint8_t> full = b.build();
    const XbeBuilder::Layout& at = b.layout();
    std::vector<size_t> cuts;
    for (size_t n = 1; n <= at.size_of_headers + 8; ++n) cuts.push_back(n);
    for (uint32_t raw : at.section_raw)
        for (size_t n : {size_t(raw) - 1, size_t(raw) + 1, size_t(raw) + 0x7FF}) cuts.push_back(n);
    cuts.push_back(full.size() - 1);
    for (size_t n : cuts) {
        SCOPED_TRACE(testing::Message() << "image cut to " << n << " bytes");
        ASSERT_LT(n, full.size());
        std::unique_ptr<uint8_t[]> image(new uint8_t[n]);
        std::memcpy(image.get(), full.data(), n);
        ctx() = kContextTemplate;
        ::testing::internal::CaptureStderr();
        int32_t r = xbox_MemoryLayoutInit(image.get(), n);
        std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 1) << log;
        EXPECT_NE(log.find("xbox_MemoryLayoutInit: complete\n"), std::string::npos);
        ::testing::internal::CaptureStderr();
        xbox_MemoryLayoutShutdown();
        ::testing::internal::GetCapturedStderr();
    }
}

// Nothing installed (no kernel, no devices): the layout is still built, and
// each seam's default does nothing.
TEST_F(MemoryLayoutTest, BuildsWithNoSubsystemInstalled) {
    memory_layout_reset_hooks();
    MemoryLayoutHooks& h = memory_layout_hooks();
    EXPECT_EQ(h.set_thunk_table, nullptr);
    EXPECT_EQ(h.start_headless, nullptr);
    EXPECT_EQ(h.apu_access, nullptr);
    platform::env_set("RECOMP_AC97_READY", "1");
    std::string log;
    ASSERT_EQ(init(small_image(), &log), 1);
    EXPECT_NE(log.find("  Kernel thunks: 1 entries at Xbox VA 0x"), std::string::npos) << log;
    EXPECT_EQ(g_thunks.calls, 0);
    EXPECT_EQ(xbox_ApuTrapped(), 0);
    ::testing::internal::CaptureStderr();
    xbox_MemoryLayoutShutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "xbox_MemoryLayoutShutdown: released\n");
}

// The page services the core's traps and the kernel's exports share.
TEST_F(MemoryLayoutTest, PageServicesStayInsideTheGuestWindow) {
    ASSERT_EQ(init(small_image()), 1);
    platform::Protect old = platform::Protect::None;
    ASSERT_TRUE(xbox_ProtectPages(host_ptr(0x200000), 0x2000, platform::Protect::Read, &old));
    EXPECT_EQ(old, platform::Protect::ReadWrite);
    ASSERT_TRUE(xbox_ProtectPages(host_ptr(0x201000), 1, platform::Protect::ReadWrite, &old));
    EXPECT_EQ(old, platform::Protect::Read);
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0x200000), platform::Protect::Read);
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0x201000), platform::Protect::ReadWrite);
    EXPECT_FALSE(xbox_ProtectPages(host_ptr(0xFE000000), 0x1000, platform::Protect::Read));  // not mapped
    EXPECT_FALSE(xbox_ProtectPages(xbox_GuestBase() - 0x1000, 0x1000, platform::Protect::Read));
    EXPECT_FALSE(xbox_ProtectPages(host_ptr(0x200000), 0, platform::Protect::Read));
    // Commit: a free range zeroed, a mapped one keeps its contents, a partly
    // mapped one refused.
    void* p = xbox_CommitPages(host_ptr(0xFE000010), 100, platform::Protect::ReadWrite);
    ASSERT_EQ(p, host_ptr(0xFE000010));
    EXPECT_EQ(ld32(0xFE000000), 0u);
    st32(0xFE000000, 77);
    EXPECT_EQ(xbox_CommitPages(host_ptr(0xFE000000), 0x1000, platform::Protect::ReadWrite), host_ptr(0xFE000000));
    EXPECT_EQ(ld32(0xFE000000), 77u);
    EXPECT_EQ(xbox_CommitPages(host_ptr(0xFE000000), 0x2000, platform::Protect::ReadWrite), nullptr);
    EXPECT_EQ(xbox_CommitPages(nullptr, 0x1000, platform::Protect::ReadWrite), nullptr);
}

}  // namespace
