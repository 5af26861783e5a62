// The push-buffer executor on a real guest memory layout: clears of colour
// and depth in both drawn pixel sizes, the loaded-image refusal, work whose
// guest memory is not all mapped, reports, flips, frame traces, the address
// translation and the method state it keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "guest/memory_layout.h"
#include "kernel/virtual_memory.h"
#include "nv2a/headless.h"
#include "nv2a/pb_exec.h"
#include "nv2a/sw_draw.h"
#include "nv2a/sw_dump.h"
#include "nv2a/sw_raster.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/scoped_env.h"
#include "support/xbe_builder.h"

using testing_support::MemoryLayoutFixture;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::XbeBuilder;

namespace {

constexpr uint32_t kWindow = 0x80000000u;
constexpr uint32_t kSurface = 0x04000000u;  // 64 MB: always in the contiguous section

float as_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

size_t count_lines(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class PbExecTest : public MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        xbox_ResetContiguousPages();
        headless_reset();
        pbexec_Reset();
        swdump_Reset();
        swr_Reset();
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        b.add_section(".data", 0x14000, 0x800, std::vector<uint8_t>(0x800, 0x11));
        ASSERT_EQ(init_layout(b.build()), 1);
    }
    void TearDown() override {
        pbexec_Reset();
        swdump_Reset();
        swr_Reset();
        headless_reset();
        xbox_ResetContiguousPages();
        platform::env_reset_cache();
        MemoryLayoutFixture::TearDown();
    }
    static uint8_t* host(uint32_t physical) { return xbox_GuestBase() + kWindow + physical; }
    static void m(uint32_t method, uint32_t v) { pbexec_Method(0, method, v); }
    // A surface at kSurface: format word, pitch, clip rectangle.
    static void surface(uint32_t format, uint32_t pitch, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        m(0x0208, format);
        m(0x020C, pitch);
        m(0x0200, (w << 16) | x);
        m(0x0204, (h << 16) | y);
        m(0x0210, kSurface);
    }
    static std::string run(const std::function<void()>& f) {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }
};

// Pixels of an 8 x 4 surface cleared through a 3 x 2 clip rectangle at (2, 1):
// inside the value the clear writes, outside the 0xAB bytes put there first.
TEST_F(PbExecTest, ClearsWriteColourAndDepthAsTheirFlagsAsk) {
    struct Case {
        const char* what;
        uint32_t format;  // colour format bits 0..3, zeta format 4..7
        uint32_t flags;
        uint32_t bytes_per_pixel;
        uint32_t expect_pixel;  // what a cleared pixel holds (0 = untouched)
        bool depth;
        float expect_depth;
    };
    constexpr uint32_t kColour = 0xFF336699;  // R5G6B5: red 0x33>>3 = 6, green 0x66>>2 = 25, blue 0x99>>3 = 19
    constexpr uint32_t kZeta = 0x12345678;
    const Case cases[] = {
        {"colour only, A8R8G8B8", 0x28, 0xF0, 4, kColour, false, 0},
        {"colour only, R5G6B5", 0x13, 0x10, 2, (6u << 11) | (25u << 5) | 19u, false, 0},
        {"one alpha bit is enough", 0x25, 0x80, 4, kColour, false, 0},
        {"depth only, 16-bit zeta", 0x18, 0x01, 4, 0, true, 22136.0f},  // 0x5678
        {"colour and 24-bit zeta", 0x28, 0xF1, 4, kColour, true, 1193046.0f},  // 0x123456
        {"stencil bit alone", 0x28, 0x02, 4, 0, false, 0},
    };
    constexpr uint32_t kPitch = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pbexec_Reset();
        std::memset(host(kSurface), 0xAB, kPitch * 4);
        surface(c.format, kPitch, 2, 1, 3, 2);
        m(0x0214, 0x00200000);
        m(0x1D90, kColour);
        m(0x1D8C, kZeta);
        run([&] { m(0x1D94, c.flags); });
        for (uint32_t y = 0; y < 4; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
                bool inside = c.expect_pixel != 0 && x >= 2 && x < 5 && y >= 1 && y < 3;
                uint32_t got = 0;
                std::memcpy(&got, host(kSurface) + y * kPitch + x * c.bytes_per_pixel, c.bytes_per_pixel);
                uint32_t untouched = c.bytes_per_pixel == 4 ? 0xABABABABu : 0xABABu;
                EXPECT_EQ(got, inside ? c.expect_pixel : untouched) << "pixel " << x << "," << y;
            }
        }
        EXPECT_EQ(pbexec_State().stats.colour_clears, c.expect_pixel ? 1u : 0u);
        const PbDepthBuffers& d = pbexec_State().depth;
        if (c.depth) {
            ASSERT_NE(d.entries[0].buffer, nullptr);
            EXPECT_EQ(d.entries[0].zeta_offset, 0x00200000u);
            // The whole buffer, whatever the clip rectangle.
            EXPECT_EQ(d.entries[0].buffer[0], c.expect_depth);
            EXPECT_EQ(d.entries[0].buffer[kPbDepthSide * kPbDepthSide - 1], c.expect_depth);
        } else {
            for (const auto& e : d.entries) EXPECT_EQ(e.buffer, nullptr);
        }
    }
}

TEST_F(PbExecTest, AClearOverTheLoadedImageIsRefusedOnceAloud) {
    const XboxMemoryLayout& l = xbox_Layout();
    ASSERT_EQ(l.image_lowest, 0x11000u);
    ASSERT_EQ(l.image_highest, 0x14800u);
    // 0x8000 is neither committed nor in the image: used as it is, and its 16
    // rows of 0x1000 bytes run into the image.
    m(0x0208, 0x28);
    m(0x020C, 0x1000);
    m(0x0200, 16u << 16);
    m(0x0204, 16u << 16);
    m(0x0210, 0x8000);
    m(0x1D90, 0xFFFFFFFF);
    m(0x1D8C, 0x00000100);
    std::string first = run([] { m(0x1D94, 0xF1); });
    EXPECT_EQ(first,
              "  [GPU] REFUSING to clear surface 0x00008000..0x00018000: that overlaps the loaded image "
              "(0x00011000..0x00014800).\n  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset, not a guest VA, "
              "and this executor treats it as one. Writing here would destroy the title's own code and globals.\n");
    EXPECT_EQ(run([] { m(0x1D94, 0xF0); }), "");
    EXPECT_EQ(pbexec_State().stats.colour_clears, 0u);
    for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(xbox_GuestBase()[0x11000 + i], 0xCC);
    // The depth part of the refused clear still ran.
    ASSERT_NE(pbexec_State().depth.entries[0].buffer, nullptr);
    EXPECT_EQ(pbexec_State().depth.entries[0].buffer[12345], 1.0f);
}

TEST_F(PbExecTest, ClearsOfSurfacesNotAllMappedAreDroppedWithARateLimitedLine) {
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t pitch, y, height;
    };
    const Case cases[] = {
        {"outside guest memory", 0x60000000, 0x100, 0, 4},
        // Translated to 0x87FFF000: the first row fits, the second lies past the window.
        {"rows run off the window", 0x07FFF000, 0x1000, 0, 2},
        // Row 0xFFFF of pitch 0xFFFF lies past 4 GB; summed in 32 bits it
        // would wrap to 0x87EE0001, inside the window.
        {"first row past 4 GB", 0x07F00000, 0xFFFF, 0xFFFF, 1},
        {"span of 0xFFFF rows", 0x07F00000, 0xFFFF, 0, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pbexec_Reset();
        m(0x0208, 0x08);
        m(0x020C, c.pitch);
        m(0x0200, 16u << 16);
        m(0x0204, (c.height << 16) | c.y);
        m(0x0210, c.offset);
        if (c.offset == 0x07FFF000) std::memset(host(0x07FFF000), 0x5A, 0x1000);
        std::string log = run([] { m(0x1D94, 0xF0); });
        EXPECT_EQ(count_lines(log, "\n"), 1u) << log;
        EXPECT_NE(log.find("dropped: not mapped guest memory"), std::string::npos) << log;
        EXPECT_EQ(pbexec_State().stats.colour_clears, 0u);
        if (c.offset == 0x07FFF000) {
            EXPECT_EQ(host(0x07FFF000)[0], 0x5A);  // nothing half-cleared
        }
    }
    // Lines are limited: the first four, then every 1024th.
    std::string log = run([] {
        for (int i = 0; i < 1100; ++i) m(0x1D94, 0xF0);
    });
    EXPECT_EQ(count_lines(log, "\n"), 4u) << log;
}

TEST_F(PbExecTest, ReportsWriteTheSequenceStampAndPassCounter) {
    // Page 0x200000 is marked as contiguous memory, 0x300000 is not.
    ASSERT_EQ(xbox_MmGetPhysicalAddress(kWindow + 0x200000), 0x200000u);
    std::memset(host(0x200000), 0xEE, 64);
    pbexec_State().raster.pass_counter = 42;
    m(0x17D0, 0x200000);
    m(0x17C8, 0);
    m(0x17D0, 0xFF200010);  // only the low 24 bits name the address
    uint32_t words[8];
    std::memcpy(words, host(0x200000), sizeof words);
    EXPECT_EQ(words[0], 0u);  // stamp 0 x 1000
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 42u);
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(words[4], 1000u);  // stamp 1 x 1000
    EXPECT_EQ(words[5], 0u);
    EXPECT_EQ(words[6], 0u);  // the counter was reset
    EXPECT_EQ(words[7], 0u);
    EXPECT_EQ(host(0x200000)[32], 0xEE);
    // 0x300000 is used as it is: guest RAM at 0x300000, mapped. 0x8000 is not.
    std::string log = run([] {
        m(0x17D0, 0x300000);
        m(0x17D0, 0x8000);
    });
    uint64_t stamp;
    std::memcpy(&stamp, xbox_GuestBase() + 0x300000, 8);
    EXPECT_EQ(stamp, 2000u);
    EXPECT_EQ(count_lines(log, "report at 0x00008000"), 1u) << log;
    EXPECT_EQ(pbexec_State().raster.report_sequence, 4u);
}

TEST_F(PbExecTest, GuestAddressesTranslateCommittedAndImagePages) {
    xbox_MmGetPhysicalAddress(kWindow + 0x00500000);  // marks that page
    struct Case {
        uint32_t gpu, guest;
    };
    const Case cases[] = {
        {0x00500010, 0x80500010},  // committed page
        {0x00501000, 0x00501000},  // the next page is not
        {0x00011000, 0x80011000},  // image start
        {0x000147FF, 0x800147FF},  // last image byte
        {0x00014800, 0x00014800},  // image end
        {0x04000000, 0x84000000},  // 64 MB..128 MB is always contiguous
        {0x07FFFFFC, 0x87FFFFFC},
        {0x08000000, 0x08000000},  // above 128 MB: unchanged
        {0xF0000000, 0xF0000000},
    };
    for (const Case& c : cases) EXPECT_EQ(pbexec_GuestAddress(c.gpu), c.guest) << std::hex << c.gpu;
}

TEST_F(PbExecTest, MethodsSetTheStateTheyName) {
    // Subchannel 0 state.
    for (uint32_t i = 0; i < 4; ++i) m(0x0A20 + 4 * i, 0x3F800000 + i);
    for (uint32_t i = 0; i < 4; ++i) m(0x0AF0 + 4 * i, 0x40000000 + i);
    const PbExecState& s = pbexec_State();
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(swvsh_Constant(59)[i], 0x3F800000 + i);
        EXPECT_EQ(swvsh_Constant(58)[i], 0x40000000 + i);
    }
    EXPECT_EQ(swvsh_Constant(192), swvsh_Constant(0));
    EXPECT_EQ(s.raster.colour_mask, 0x01010101u);  // set by the first method
    EXPECT_EQ(s.prim.immediate[7][3], 1.0f);

    // Program words: eight from slot 135 fill it and drop the rest.
    m(0x1E9C, 135);
    for (uint32_t i = 0; i < 8; ++i) m(0x0B00 + 4 * (i % 32), 100 + i);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(s.transform.program[135][i], 100 + i);
    EXPECT_EQ(s.transform.program_slot, 137u);
    EXPECT_EQ(s.transform.program_word, 0u);
    m(0x1EA4, 191);
    for (uint32_t i = 0; i < 6; ++i) m(0x0B80, 200 + i);
    EXPECT_EQ(s.transform.constants[191][3], 203u);
    EXPECT_EQ(s.transform.constant_slot, 192u);
    EXPECT_EQ(s.transform.constant_word, 2u);

    // Combiner words by their method families.
    m(0x0264, 1);
    m(0x0A64, 2);
    m(0x0A9C, 3);
    m(0x0AA8, 4);
    m(0x0AC0, 5);
    m(0x1E5C, 6);
    m(0x1E60, 0x12);
    m(0x0340, 0x80);
    const uint32_t* w = s.combiner.w;
    EXPECT_EQ(w[PbCombinerState::kAlphaIn + 1], 1u);
    EXPECT_EQ(w[PbCombinerState::kConstant0 + 1], 2u);
    EXPECT_EQ(w[PbCombinerState::kConstant1 + 7], 3u);
    EXPECT_EQ(w[PbCombinerState::kAlphaOut + 2], 4u);
    EXPECT_EQ(w[PbCombinerState::kColourIn + 0], 5u);
    EXPECT_EQ(w[PbCombinerState::kColourOut + 7], 6u);
    EXPECT_EQ(w[PbCombinerState::kControl], 0x12u);
    EXPECT_EQ(w[PbCombinerState::kControlWritten], 1u);
    EXPECT_EQ(w[PbCombinerState::kAlphaRef], 0x80u);

    // Vertex arrays and immediate data.
    m(0x1720 + 4 * 3, 0x04000100);
    m(0x1760 + 4 * 3, 0x1C42);
    EXPECT_EQ(s.arrays[3].offset, 0x84000100u);
    EXPECT_EQ(s.arrays[3].type, 2u);
    EXPECT_EQ(s.arrays[3].size, 4u);
    EXPECT_EQ(s.arrays[3].stride, 0x1Cu);
    m(0x1904, 0x0003FFFE);      // attribute 1: (-2, 3, 0, 1)
    m(0x1944, 0xFF8000FF);      // attribute 1: bytes / 255
    EXPECT_FLOAT_EQ(s.prim.immediate[1][0], 1.0f);
    EXPECT_FLOAT_EQ(s.prim.immediate[1][1], 0.0f);
    EXPECT_FLOAT_EQ(s.prim.immediate[1][2], 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(s.prim.immediate[1][3], 1.0f);
    m(0x1908, 0x0003FFFE);
    EXPECT_EQ(s.prim.immediate[2][0], -2.0f);
    EXPECT_EQ(s.prim.immediate[2][1], 3.0f);
    EXPECT_EQ(s.prim.immediate_count, 0u);  // outside begin/end nothing is emitted

    // A texture stage (DXT1, 8 x 4) and its validity.
    m(0x1B40 + 0x04, (0x0Cu << 8) | (3u << 20) | (2u << 24) | (1u << 16));
    EXPECT_FALSE(s.stages[1].valid);
    m(0x1B40 + 0x00, 0x04001000);
    EXPECT_TRUE(s.stages[1].valid);
    EXPECT_EQ(s.stages[1].address, 0x84001000u);
    EXPECT_EQ(s.stages[1].width, 8u);
    EXPECT_EQ(s.stages[1].height, 4u);
    m(0x1B40 + 0x20, 0x04002077);
    EXPECT_EQ(s.stages[1].palette, 0x84002040u);
    EXPECT_FALSE(s.stage0_written[0]);
    m(0x1B08, 0x0301);
    EXPECT_EQ(s.stages[0].address_u, 1u);
    EXPECT_EQ(s.stages[0].address_v, 3u);
    EXPECT_TRUE(s.stage0_written[2]);
    EXPECT_EQ(s.stage0_words[2], 0x0301u);

    // Other subchannels and unknown methods land in the unhandled table.
    pbexec_Method(3, 0x0208, 0x55);
    m(0x0100, 1);
    m(0x0100, 2);
    EXPECT_EQ(s.surface.format, 0u);
    ASSERT_EQ(s.unhandled.count, 2u);
    EXPECT_EQ(s.unhandled.entries[0].method, 0x0208u);
    EXPECT_EQ(s.unhandled.entries[0].last, 0x55u);
    EXPECT_EQ(s.unhandled.entries[1].count, 2u);
    EXPECT_EQ(s.unhandled.entries[1].last, 2u);
    EXPECT_EQ(s.unhandled.total, 3u);
}

TEST_F(PbExecTest, IndexAndInlineDataAreKeptOnlyInsideAPrimitive) {
    const PbExecState& s = pbexec_State();
    m(0x1810, 0x03000005);
    m(0x1818, 9);
    EXPECT_EQ(s.prim.index_count, 0u);
    EXPECT_EQ(s.prim.inline_count, 0u);
    m(0x17FC, 1);  // points: nothing to rasterise
    m(0x1810, 0x0300FFFE);
    m(0x1800, 0x00080007);
    const uint16_t expect[] = {0xFFFE, 0xFFFF, 0x0000, 0x0001, 0x0007, 0x0008};
    ASSERT_EQ(s.prim.index_count, 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(s.prim.indices[i], expect[i]);
    m(0x17FC, 0);
    EXPECT_EQ(s.prim.primitive, 0u);
    EXPECT_EQ(s.prim.index_count, 6u);  // kept until the next begin
    // The lists stop at their capacity.
    m(0x17FC, 1);
    for (uint32_t i = 0; i < 20; ++i) m(0x1810, 0xFF000000);
    EXPECT_EQ(s.prim.index_count, kPbMaxIndices);
    m(0x1800, 0x00010001);
    EXPECT_EQ(s.prim.index_count, kPbMaxIndices);
    m(0x17FC, 0);
}

TEST_F(PbExecTest, ImmediateAndInlineLayoutsAreTemporary) {
    surface(0x28, 256, 0, 0, 64, 48);
    m(0x1D90, 0xFF102030);
    m(0x1D94, 0xF0);
    m(0x1720, 0x04100000);  // the game's own array record for attribute 0
    m(0x1760, 0x1022);
    const PbExecState& s = pbexec_State();
    const PbVertexArray before = s.arrays[0];
    auto f = [](float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
    };
    // Three immediate vertices: one triangle through the float layout.
    m(0x17FC, 5);
    const float xy[3][2] = {{4, 4}, {40, 4}, {4, 30}};
    for (const auto& p : xy) {
        m(0x1518, f(p[0]));
        m(0x151C, f(p[1]));
        m(0x1520, 0);
        m(0x1524, f(1));
    }
    EXPECT_EQ(s.prim.immediate_count, 3u);
    m(0x17FC, 0);
    EXPECT_EQ(s.stats.triangles, 1u);
    EXPECT_EQ(s.prim.immediate_count, 0u);
    EXPECT_EQ(s.prim.index_count, 0u);
    EXPECT_EQ(s.arrays[0].offset, before.offset);
    EXPECT_EQ(s.arrays[0].stride, before.stride);
    EXPECT_FALSE(s.prim.inline_offsets);
    uint32_t pixel;
    std::memcpy(&pixel, host(kSurface) + 5 * 256 + 5 * 4, 4);
    EXPECT_EQ(pixel, 0xFF000000u);  // the default diffuse (0, 0, 0, 1)

    // Inline words: float2 position (8 bytes) and a packed colour (4): ten
    // words hold three whole 12-byte vertices and one word left over.
    m(0x1760, 0x22);
    m(0x176C, 0x40);
    m(0x17FC, 5);
    const float tri[3][2] = {{50, 10}, {60, 40}, {44, 40}};
    for (const auto& p : tri) {
        m(0x1818, f(p[0]));
        m(0x1818, f(p[1]));
        m(0x1818, 0xFF00FF00);
    }
    m(0x1818, 0xDEADBEEF);
    m(0x17FC, 0);
    EXPECT_EQ(s.stats.triangles, 2u);
    EXPECT_EQ(s.arrays[0].stride, 0u);  // the format's own stride (0) is back, not 12
    EXPECT_EQ(s.arrays[3].offset, 0u);
    std::memcpy(&pixel, host(kSurface) + 35 * 256 + 52 * 4, 4);
    EXPECT_EQ(pixel, 0xFF00FF00u);
    // Five words make one vertex of 12 bytes: nothing is drawn.
    m(0x17FC, 5);
    for (int i = 0; i < 5; ++i) m(0x1818, 0);
    m(0x17FC, 0);
    EXPECT_EQ(s.stats.triangles, 2u);
}

TEST_F(PbExecTest, DepthBuffersAreFoundOrTakenRoundRobin) {
    float* first = nullptr;
    for (uint32_t i = 0; i < 4; ++i) {
        m(0x0214, 0x1000 * (i + 1));
        float* b = pbexec_DepthBuffer();
        ASSERT_NE(b, nullptr);
        if (i == 0) first = b;
        b[7] = 1.0f;
    }
    m(0x0214, 0x1000);
    EXPECT_EQ(pbexec_DepthBuffer(), first);  // a hit keeps its contents
    EXPECT_EQ(first[7], 1.0f);
    m(0x0214, 0x9000);  // the fifth offset takes entry 0 over, refilled
    EXPECT_EQ(pbexec_DepthBuffer(), first);
    EXPECT_EQ(first[7], as_float(0x7F7FC99E));
    EXPECT_EQ(pbexec_State().depth.entries[0].zeta_offset, 0x9000u);
}

TEST_F(PbExecTest, FlipsCountTickTheFrameCountersAndDumpOnATrigger) {
    TempFolder dir;
    std::string trigger = dir / "dump.now";
    ScopedEnv env{{"RECOMP_FB_DUMP_FLIPS", trigger.c_str()}, {"RECOMP_FB_DUMP", (dir / "fb").c_str()}};
    // A frame counter the game keeps: device pointer at 0x20000, counter at +8.
    uint32_t device = 0x30000;
    std::memcpy(xbox_GuestBase() + 0x20000, &device, 4);
    run([] { ASSERT_EQ(nv2a_add_frame_counter(0x20000, 8), 0); });
    surface(0x28, 64, 0, 0, 16, 4);
    m(0x0128, 2);
    m(0x0124, 1);
    m(0x012C, 0);  // write index (1 + 1) mod 2
    const PbExecState& s = pbexec_State();
    EXPECT_EQ(s.flip.write, 0u);
    EXPECT_EQ(s.flip.count, 1u);
    m(0x0120, 1);
    m(0x0130, 0);
    EXPECT_EQ(s.flip.read, 0u);
    uint32_t frames;
    std::memcpy(&frames, xbox_GuestBase() + device + 8, 4);
    EXPECT_EQ(frames, 1u);
    EXPECT_TRUE(s.presented.flip_since);
    EXPECT_FALSE(s.dumping_flips);  // the trigger file is missing
    EXPECT_FALSE(std::filesystem::exists(dir / "fb00000.bmp"));
    dir.write("dump.now", "");
    run([] { m(0x0130, 0); });
    EXPECT_TRUE(s.dumping_flips);
    EXPECT_TRUE(std::filesystem::exists(dir / "fb00000.bmp"));
    std::memcpy(&frames, xbox_GuestBase() + device + 8, 4);
    EXPECT_EQ(frames, 2u);
}

TEST_F(PbExecTest, AFrameTraceCoversOneFramePerTrigger) {
    TempFolder dir;
    std::string trigger = dir / "trace.now";
    ScopedEnv env{{"RECOMP_FRAME_TRACE", trigger.c_str()}, {"RECOMP_FRAME_TRACE_METHODS", "1"}};
    m(0x012C, 0);  // idle, no file
    EXPECT_FALSE(pbexec_FrameTraced());
    dir.write("trace.now", "");
    std::string log = run([] {
        m(0x012C, 0);       // begins
        m(0x0210, 0x1234);  // traced with its method line
        m(0x0B00, 7);       // program words are not listed
        m(0x012C, 0);       // ends
        m(0x0210, 0x5678);  // not traced
        m(0x012C, 0);       // the file is still there: stays done
    });
    EXPECT_EQ(log,
              "[FTRACE] frame begins (flip 2)\n"
              "[FTRACE]   m 0:0210 = 00001234\n"
              "[FTRACE] color offset -> 00001234\n"
              "[FTRACE]   m 0:012C = 00000000\n"
              "[FTRACE] end of frame\n");
    std::filesystem::remove(trigger);
    EXPECT_EQ(run([] { m(0x012C, 0); }), "");  // back to idle
    dir.write("trace.now", "");
    EXPECT_EQ(run([] { m(0x012C, 0); }), "[FTRACE] frame begins (flip 6)\n");
    EXPECT_TRUE(pbexec_FrameTraced());
}

}  // namespace
