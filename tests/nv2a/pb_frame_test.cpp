// A whole frame run headless: a push buffer built by hand (surface set-up, a
// clear, an immediate-mode triangle, a subroutine with an inline-array
// triangle of the other winding, a flip) is handed to the monitor's pass by a
// DMA_PUT move, scanned, executed and dumped at the flip; ImageMagick reads
// the BMP back and every pixel is compared with coverage worked out here.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "kernel/virtual_memory.h"
#include "nv2a/headless.h"
#include "nv2a/pb_exec.h"
#include "nv2a/pb_scan.h"
#include "nv2a/registers.h"
#include "nv2a/sw_dump.h"
#include "nv2a/sw_image_tools.h"
#include "nv2a/sw_raster.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/push_buffer_builder.h"
#include "support/scoped_env.h"
#include "support/xbe_builder.h"

using testing_support::MemoryLayoutFixture;
using testing_support::PushBufferBuilder;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::XbeBuilder;

namespace {

constexpr uint32_t kWindow = 0x80000000u;
constexpr uint32_t kSurface = 0x04000000u;
constexpr uint32_t kPush = 0x00100000u;
constexpr uint32_t kWidth = 64, kHeight = 48, kPitch = 256;
constexpr uint32_t kBackground = 0xFF203040;

uint32_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

struct Tri {
    double x[3], y[3];
    uint32_t colour;
};

// Pixel centres inside or on the edges of a triangle of either winding.
bool covers(const Tri& t, uint32_t px, uint32_t py) {
    double cx = px + 0.5, cy = py + 0.5;
    double e[3];
    for (int i = 0; i < 3; ++i) {
        int j = (i + 1) % 3;
        e[i] = (t.x[j] - t.x[i]) * (cy - t.y[i]) - (t.y[j] - t.y[i]) * (cx - t.x[i]);
    }
    return (e[0] >= 0 && e[1] >= 0 && e[2] >= 0) || (e[0] <= 0 && e[1] <= 0 && e[2] <= 0);
}

class PbFrameTest : public MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        xbox_ResetContiguousPages();
        headless_reset();
        pbscan_Reset();
        pbexec_Reset();
        swdump_Reset();
        swr_Reset();
    }
    void TearDown() override {
        pbscan_Reset();
        pbexec_Reset();
        swdump_Reset();
        swr_Reset();
        headless_reset();
        platform::env_reset_cache();
        MemoryLayoutFixture::TearDown();
    }
};

TEST_F(PbFrameTest, AHandBuiltFrameRunHeadlessDumpsTheExpectedPicture) {
    if (!sw_tools::have("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    TempFolder dir;
    ScopedEnv env{{"RECOMP_PB_EXEC", "1"},
                  {"RECOMP_PB_SCAN", nullptr},
                  {"RECOMP_FB_DUMP", (dir / "fb").c_str()},
                  {"RECOMP_FB_DUMP_FLIPS", "1"},
                  {"RECOMP_PB_REPORT_MS", "86400000"}};
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
    ASSERT_EQ(init_layout(b.build()), 1);

    const Tri red{{8, 56, 8}, {8, 8, 40}, 0xFFFF0000};      // counter-clockwise on screen
    const Tri green{{40, 30, 60}, {20, 44, 44}, 0xFF00FF00};  // the other winding

    PushBufferBuilder pb(kPush);
    pb.method(0, 0x0208, {0x28})  // A8R8G8B8, 24-bit zeta
        .method(0, 0x020C, {kPitch})
        .method(0, 0x0200, {kWidth << 16, kHeight << 16})
        .method(0, 0x0210, {kSurface})
        .method(0, 0x1D90, {kBackground})
        .method(0, 0x1D94, {0xF0});
    // The red triangle in immediate mode: diffuse (attribute 3), then x, y, z, w.
    pb.method(0, 0x1A30, {fbits(1), fbits(0), fbits(0), fbits(1)}).method(0, 0x17FC, {5});
    for (int i = 0; i < 3; ++i)
        pb.method(0, 0x1518,
                  {fbits(float(red.x[i])), fbits(float(red.y[i])), fbits(0), fbits(1)});
    pb.method(0, 0x17FC, {0});
    pb.call(kPush + 0x1000).method(0, 0x0130, {0});
    uint32_t put = pb.cursor();
    // The subroutine: float2 positions and a packed colour, three vertices inline.
    pb.at(kPush + 0x1000).method(0, 0x1760, {0x22}).method(0, 0x176C, {0x40}).method(0, 0x17FC, {5});
    std::vector<uint32_t> words;
    for (int i = 0; i < 3; ++i) {
        words.push_back(fbits(float(green.x[i])));
        words.push_back(fbits(float(green.y[i])));
        words.push_back(green.colour);
    }
    pb.method_ni(0, 0x1818, words).method(0, 0x17FC, {0}).ret();
    pb.write_to(xbox_GuestBase() + kWindow);

    // The monitor sees DMA_PUT at the buffer's start, then past the frame.
    ::testing::internal::CaptureStderr();
    guest::st32(nv2a::kDmaPut, kPush);
    headless_pass();
    guest::st32(nv2a::kDmaPut, put);
    headless_pass();
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(pbscan_Stats().calls, 1u);
    EXPECT_EQ(pbexec_State().flip.count, 0u);
    EXPECT_EQ(pbexec_State().stats.triangles, 2u) << log;
    EXPECT_TRUE(pbexec_State().dumping_flips);
    // The flip's dump is the last file written.
    std::string last;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".bmp" && e.path().string() > last) last = e.path().string();
    ASSERT_FALSE(last.empty()) << log;

    EXPECT_EQ(sw_tools::capture("identify -format '%w %h' '" + last + "'"), "64 48");
    std::string rgb = sw_tools::capture("convert '" + last + "' -depth 8 rgb:-");
    ASSERT_EQ(rgb.size(), size_t(kWidth) * kHeight * 3);
    size_t wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint32_t want = kBackground;
            for (const Tri* t : {&red, &green})
                if (covers(*t, x, y)) want = t->colour;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(y) * kWidth + x) * 3;
            uint32_t got = 0xFF000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
            if (got != want && ++wrong <= 8) ADD_FAILURE() << "pixel " << x << "," << y << std::hex << " got " << got << " want " << want;
        }
    }
    EXPECT_EQ(wrong, 0u);
    // The guest's own surface holds the same picture, alpha included.
    uint32_t corner, inside;
    std::memcpy(&corner, xbox_GuestBase() + kWindow + kSurface, 4);
    std::memcpy(&inside, xbox_GuestBase() + kWindow + kSurface + 10 * kPitch + 10 * 4, 4);
    EXPECT_EQ(corner, kBackground);
    EXPECT_EQ(inside, red.colour);
}

}  // namespace
