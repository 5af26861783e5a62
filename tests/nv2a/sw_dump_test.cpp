// BMP dumps and the report of the headless executor, on a real guest memory
// layout: framebuffer and texture files read back with ImageMagick, their
// numbering and one-shot lines, surfaces outside guest memory, the texture-use
// table, and the report's lines (peeks, pointer chains, searches, texture
// uses, unhandled methods).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/memory.h"
#include "nv2a/pb_exec.h"
#include "nv2a/sw_dump.h"
#include "nv2a/sw_texture.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/scoped_env.h"
#include "sw_image_tools.h"

using testing_support::ScopedEnv;
using testing_support::TempFolder;

namespace {

constexpr uint32_t kSurface = 0x00400000;
constexpr uint32_t kTex = 0x00500000;
constexpr uint32_t kUnmapped = 0x30000000;

class SwDumpTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        ASSERT_EQ(init_layout(code_page_image()), 1);
        pbexec_Reset();
        swdump_Reset();
        swr_ResetTextureCaches();
    }
    void TearDown() override {
        pbexec_Reset();
        swdump_Reset();
        MemoryLayoutFixture::TearDown();
    }

    // A colour surface of the executor: format (1..10), pitch, clip rectangle.
    static void surface(uint32_t address, uint32_t format, uint32_t pitch, uint16_t x, uint16_t y, uint16_t w,
                        uint16_t h) {
        PbSurface& f = pbexec_State().surface;
        f.colour_offset = address;
        f.format = format;
        f.pitch = uint16_t(pitch);
        f.clip_x = x;
        f.clip_y = y;
        f.clip_width = w;
        f.clip_height = h;
    }
    static std::string capture(void (*fn)()) {
        ::testing::internal::CaptureStderr();
        fn();
        return ::testing::internal::GetCapturedStderr();
    }
    // RGB bytes of a BMP as ImageMagick reads them, top row first.
    static std::string magick_rgb(const std::string& path) {
        return sw_tools::capture("convert " + path + " -depth 8 rgb:-");
    }
    static std::string magick_size(const std::string& path) {
        return sw_tools::capture("identify -format '%w %h' " + path);
    }
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SwDumpBmp, HeaderFieldsAndRowPadding) {
    uint8_t h[kBmpHeaderBytes];
    swdump_BmpHeader(h, 2, 2);
    auto u32 = [&](int at) { return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 3]) << 24; };
    auto u16 = [&](int at) { return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8; };
    EXPECT_EQ(h[0], 'B');
    EXPECT_EQ(h[1], 'M');
    EXPECT_EQ(u32(2), 70u);  // 54 + 2 rows of (6 pixel bytes + 2 pad)
    EXPECT_EQ(u32(6), 0u);
    EXPECT_EQ(u32(10), 54u);
    EXPECT_EQ(u32(14), 40u);
    EXPECT_EQ(u32(18), 2u);
    EXPECT_EQ(u32(22), 2u);
    EXPECT_EQ(u16(26), 1u);
    EXPECT_EQ(u16(28), 24u);
    for (int at = 30; at < 54; ++at) EXPECT_EQ(h[at], 0) << at;
    for (uint32_t w = 0; w < 16; ++w) EXPECT_EQ(swdump_BmpRowPad(w), (4 - (3 * w) % 4) % 4) << w;
}

TEST_F(SwDumpTest, FramebufferDumpsReadBackPixelForPixel) {
    if (!sw_tools::have("convert") || !sw_tools::have("identify")) GTEST_SKIP() << "ImageMagick is not installed";
    TempFolder dir;
    ScopedEnv env{{"RECOMP_FB_DUMP", (dir / "fb/").c_str()}};
    std::filesystem::create_directories(dir / "fb");
    // A8R8G8B8 surface, pitch 64, clip 5 x 3 at (2, 1): pixel (x, y) = R x*40, G y*80, B 7.
    surface(kSurface, 4, 64, 2, 1, 5, 3);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x) guest::st32(kSurface + y * 64 + x * 4, 0xAA000000u | (x * 40) << 16 | (y * 80) << 8 | 7);
    std::string log = capture(pbexec_DumpFramebuffer);
    const std::string first = dir / "fb/00000.bmp";
    EXPECT_EQ(log, "  [GPU] framebuffer dump: " + first + " (5x3 from 0x00400000 4bpp)\n");
    EXPECT_EQ(magick_size(first), "5 3");
    std::string rgb = magick_rgb(first);
    ASSERT_EQ(rgb.size(), 5u * 3 * 3);
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 5; ++c) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&rgb[(r * 5 + c) * 3]);
            EXPECT_EQ(p[0], (c + 2) * 40) << r << "," << c;
            EXPECT_EQ(p[1], (r + 1) * 80) << r << "," << c;
            EXPECT_EQ(p[2], 7) << r << "," << c;
        }
    // The next dump takes the next number and prints nothing.
    log = capture(pbexec_DumpFramebuffer);
    EXPECT_EQ(log, "");
    EXPECT_TRUE(std::filesystem::exists(dir / "fb/00001.bmp"));

    // A recorded presented surface wins: R5G6B5, 2 x 2 at (0, 0): a 70-byte file.
    PbPresentedSurface& p = pbexec_State().presented;
    p.address = kSurface + 0x1000;
    p.pitch = 32;
    p.width = 2;
    p.height = 2;
    p.bytes_per_pixel = 2;
    const uint16_t px[4] = {0xF800, 0x07E0, 0x001F, 0x8410};  // red, green, blue, (16, 32, 16)
    for (uint32_t i = 0; i < 4; ++i) guest::st16(p.address + (i / 2) * 32 + (i % 2) * 2, px[i]);
    capture(pbexec_DumpFramebuffer);
    const std::string third = dir / "fb/00002.bmp";
    EXPECT_EQ(std::filesystem::file_size(third), 70u);
    rgb = magick_rgb(third);
    // Widened by shifting alone (low bits zero).
    const uint8_t want[12] = {0xF8, 0, 0, 0, 0xFC, 0, 0, 0, 0xF8, 0x80, 0x80, 0x80};
    ASSERT_EQ(rgb.size(), 12u);
    EXPECT_EQ(std::memcmp(rgb.data(), want, 12), 0);
}

TEST_F(SwDumpTest, FramebufferDumpsOnlyWhatItCanRead) {
    TempFolder dir;
    ScopedEnv env{{"RECOMP_FB_DUMP", (dir / "f").c_str()}};
    // A surface outside guest memory: a line, no file, no number used.
    surface(kUnmapped, 4, 64, 0, 0, 4, 4);
    std::string log = capture(pbexec_DumpFramebuffer);
    EXPECT_NE(log.find("framebuffer dump of 0x30000000 (4x4) skipped: not mapped guest memory (1 so far)"),
              std::string::npos)
        << log;
    // A surface whose last row runs off the end of the contiguous window (GPU
    // addresses from 64 MB to 128 MB are read there).
    surface(0x08000000 - 64 * 3, 4, 64, 0, 0, 16, 4);
    log = capture(pbexec_DumpFramebuffer);
    EXPECT_NE(log.find("(2 so far)"), std::string::npos) << log;
    // Unsupported sizes, empty clips and address 0 write nothing.
    surface(kSurface, 9, 64, 0, 0, 4, 4);  // 1 byte per pixel
    capture(pbexec_DumpFramebuffer);
    surface(kSurface, 4, 64, 0, 0, 0, 4);
    capture(pbexec_DumpFramebuffer);
    surface(0, 4, 64, 0, 0, 4, 4);
    capture(pbexec_DumpFramebuffer);
    EXPECT_FALSE(std::filesystem::exists(dir / "f00000.bmp"));
    // A readable one then takes number 0.
    surface(kSurface, 4, 64, 0, 0, 4, 4);
    capture(pbexec_DumpFramebuffer);
    EXPECT_TRUE(std::filesystem::exists(dir / "f00000.bmp"));
    // Unset: nothing.
    platform::env_set("RECOMP_FB_DUMP", nullptr);
    capture(pbexec_DumpFramebuffer);
    EXPECT_FALSE(std::filesystem::exists(dir / "f00001.bmp"));
}

TEST_F(SwDumpTest, TextureDumpsAreCompositedOverGrey) {
    if (!sw_tools::have("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    TempFolder dir;
    ScopedEnv env{{"RECOMP_TEX_DUMP", (dir / "t").c_str()}};
    // 3 x 2 linear A8R8G8B8 at pitch 16.
    const uint32_t texels[6] = {0xFFFF0000, 0x00FF0000, 0x80FFFFFF, 0xFF000000, 0x40204080, 0xFF123456};
    for (uint32_t i = 0; i < 6; ++i) guest::st32(kTex + (i / 3) * 16 + (i % 3) * 4, texels[i]);
    PbTextureStage& s = pbexec_State().stages[0];
    s.address = kTex;
    s.format = 0x12;
    s.width = 3;
    s.height = 2;
    s.pitch = 16;
    s.valid = true;
    std::string log = capture(pbexec_NoteTextureUse);
    const std::string file = dir / "t00_00500000_fmt12.bmp";
    EXPECT_EQ(log, "  [TEXDUMP] " + file + " (3x2 fmt 0x12)\n");
    const std::string rgb = magick_rgb(file);
    ASSERT_EQ(rgb.size(), 18u);
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t a = texels[i] >> 24;
        for (int ch = 0; ch < 3; ++ch) {
            const uint32_t c = (texels[i] >> (16 - 8 * ch)) & 0xFF;
            // Over grey: c * a / 255 + 128 * (255 - a) / 255, in integers.
            EXPECT_EQ(uint8_t(rgb[i * 3 + ch]), (c * a + (255 - a) * 128) / 255) << i << " channel " << ch;
        }
    }
    uint32_t n = 0;
    const TextureUse* uses = swdump_TextureUses(&n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(uses[0].batches, 1u);
}

TEST_F(SwDumpTest, TextureUsesAreCountedAndDumpedPeriodically) {
    TempFolder dir;
    ScopedEnv env{{"RECOMP_TEX_DUMP", (dir / "t").c_str()}, {"RECOMP_TEX_DUMP_EVERY", "3"}};
    PbTextureStage& s = pbexec_State().stages[0];
    s.address = kTex;
    s.format = 0x06;
    s.width = 4;
    s.height = 4;
    s.valid = true;
    // A second texture too wide to dump: counted, never written.
    PbTextureStage wide = s;
    wide.address = kTex + 0x10000;
    wide.width = 5000;
    ::testing::internal::CaptureStderr();
    pbexec_NoteTextureUse();  // new: dump 00
    const PbTextureStage first = s;
    s = wide;
    pbexec_NoteTextureUse();  // new, too wide: no file
    for (int i = 0; i < 200; ++i) {
        s = (i % 2) ? first : wide;
        pbexec_NoteTextureUse();  // repeated uses 1..200: a dump every third, at most 40
    }
    s.valid = false;
    pbexec_NoteTextureUse();  // an invalid stage is not counted
    const std::string log = ::testing::internal::GetCapturedStderr();
    uint32_t n = 0;
    const TextureUse* uses = swdump_TextureUses(&n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(uses[0].batches, 101u);
    EXPECT_EQ(uses[1].batches, 101u);
    EXPECT_EQ(uses[1].width, 5000u);
    EXPECT_TRUE(std::filesystem::exists(dir / "t00_00500000_fmt06.bmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "t01_00510000_fmt06.bmp"));
    // Periodic dumps 1000..1039 for the 3rd, 6th, .. repeated use; those that
    // fall on the wide texture write nothing but still count.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().filename().string()[1] == '1';
    EXPECT_EQ(count_of(log, "[TEXDUMP]"), 1 + files);
    EXPECT_EQ(files, 20u);  // of the 40 periodic dumps (uses 3..120), the even-numbered uses were texture 0
    EXPECT_TRUE(std::filesystem::exists(dir / "t1001_00500000_fmt06.bmp"));  // 6th repeated use (i = 5)
    EXPECT_FALSE(std::filesystem::exists(dir / "t1040_00500000_fmt06.bmp"));
}

TEST_F(SwDumpTest, ReportPeeksChainsAndSearches) {
    guest::st32(0x00200000, 0x3F800000);  // 1.0f
    guest::st32(0x00200004, 0x00300000);
    guest::st32(0x00300010, 0x00000005);
    for (int k = 0; k < 3; ++k) guest::st32(0x00250000 + 4 * k, 0xFFC00000);
    guest::st32(0x00260000, 0x44200000);  // 640.0f
    guest::st32(0x00260008, 0x43F00000);  // 480.0f
    ScopedEnv env{{"RECOMP_PEEK", "0x80,0x200000,junk,2097156"},
                  {"RECOMP_PEEK_CHAIN", "0x200004,0x10,0,4"},
                  {"RECOMP_FIND_NAN", ""},
                  {"RECOMP_FIND_QUAD", ""}};
    std::string log = capture(pbexec_Report);
    // 0x80 lies below 0x1000 and "junk" is no number: two lines.
    EXPECT_NE(log.find("  [PEEK] 0x00200000 = 3F800000  (1)\n  [PEEK] 0x00200004 = 00300000  (4.4081e-39)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "[PEEK]"), 2u);
    EXPECT_NE(log.find("  [CHAIN] start 0x00200004\n"
                       "  [CHAIN] step 1: deref +0x10 -> 0x00300010\n"
                       "  [CHAIN] step 2: deref +0x0 -> 0x00000005\n"
                       "  [CHAIN] step 3: 0x00000005 is not a guest pointer -- chain ends\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "final value"), 0u);
    EXPECT_NE(log.find("[GPU] searching guest RAM for NaN matrices...\n  [GPU]   0x00250000: FFC00000 FFC00000 "
                       "FFC00000 00000000"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[GPU] searching guest RAM for 640.0f/480.0f pairs...\n  [GPU]   0x00260000: 44200000 "
                       "00000000 43F00000 00000000 00000000 00000000 00000000 00000000\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "0x00260008:"), 0u) << "the search resumes 9 words past a hit";

    // A single chain item: the start and its final value. The quad search
    // runs once per run; the NaN search every time.
    platform::env_set("RECOMP_PEEK_CHAIN", "0x200000");
    platform::env_set("RECOMP_PEEK", nullptr);
    guest::st32(0x00250000, 0);
    log = capture(pbexec_Report);
    EXPECT_NE(log.find("  [CHAIN] start 0x00200000\n  [CHAIN] final value at 0x00200000 = 0x3F800000\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "640.0f/480.0f"), 0u);
    EXPECT_NE(log.find("  [GPU]   none in RAM -- the NaNs are computed into registers, not stored\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "[PEEK]"), 0u);
}

TEST_F(SwDumpTest, ReportStatisticsTexturesAndUnhandledMethods) {
    PbExecState& s = pbexec_State();
    surface(kSurface, 4, 2560, 0, 0, 640, 480);
    s.stats.colour_clears = 3;
    s.stats.blend_pairs[0] = 0x0302u << 16 | 0x0303u;
    s.stats.blend_pair_count = 1;
    s.stats.array_formats[0] = 3u << 8 | 4u << 4 | 2u;
    s.stats.array_format_count = 1;
    for (uint32_t i = 0; i < 11; ++i) s.unhandled.entries[i] = {0x100 + 4 * i, i == 4 ? 50u : i + 1, 0x3F800000};
    s.unhandled.count = 11;
    s.unhandled.total = 999;
    s.stage0_words[1] = 0x0001062A;
    s.stage0_written[1] = true;
    PbTextureStage& t = s.stages[0];
    t.address = kTex;
    t.format = 0x0C;
    t.width = 8;
    t.height = 8;
    t.valid = true;
    capture(pbexec_NoteTextureUse);

    std::string log = capture(pbexec_Report);
    EXPECT_NE(log.find("[GPU] surface 0x00400000 pitch 2560 clip 640x480+0+0 clears 3 | 999 unhandled methods "
                       "(11 distinct)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[GPU]   blend pairs (src/dst): 302/303\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[GPU]   program attribute formats (slot:type/size): v3:2/4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  [TEXUSE] 0x00500000 8x8 fmt 0x0C dxt: 1 batches\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "[TEX] 0x"), 0u) << "stage-0 words only with RECOMP_TEX_STATE";
    EXPECT_EQ(count_of(log, "fps"), 0u) << "no frame rate without a previous report";
    // Descending by count; ties keep their order; ten lines.
    EXPECT_NE(log.find("  [GPU]   0x0110 x50       last=0x3F800000 (1.0000)\n"
                       "  [GPU]   0x0128 x11       last=0x3F800000 (1.0000)\n"
                       "  [GPU]   0x0124 x10       last=0x3F800000 (1.0000)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "last=0x"), 10u);
    EXPECT_EQ(count_of(log, "0x0100 x1 "), 0u) << "the smallest count is the eleventh";

    ScopedEnv env{{"RECOMP_PB_UNHANDLED_ALL", ""}, {"RECOMP_TEX_STATE", ""}};
    s.flip.count = 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = capture(pbexec_Report);
    EXPECT_EQ(count_of(log, "last=0x"), 11u);
    EXPECT_NE(log.find("  [TEX] 0x1B04 = 0x0001062A\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" fps (10 flips)\n"), std::string::npos) << log;
}

}  // namespace
