// The push-buffer scanner on a real guest memory layout: how it walks the
// command words (jumps, calls, returns, headers), its limits (4 MB per
// stretch, one nested level, 0x100000 words a level, 4096 inventory entries,
// targets outside the contiguous window) and its report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "guest/memory_layout.h"
#include "nv2a/pb_exec.h"
#include "nv2a/pb_scan.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/push_buffer_builder.h"
#include "support/scoped_env.h"
#include "support/xbe_builder.h"

using testing_support::MemoryLayoutFixture;
using testing_support::PushBufferBuilder;
using testing_support::ScopedEnv;
using testing_support::XbeBuilder;

namespace {

constexpr uint32_t kWindow = 0x80000000u;
constexpr uint32_t kOrigin = 0x00100000u;  // physical offset of the test push buffers

class PbScanTest : public MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        pbscan_Reset();
        pbexec_Reset();
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
        ASSERT_TRUE(xbox_Layout().contiguous);
    }
    void TearDown() override {
        pbscan_Reset();
        pbexec_Reset();
        platform::env_reset_cache();
        MemoryLayoutFixture::TearDown();
    }
    // Writes the builder's words into the contiguous window (offsets are
    // physical) and scans [from, to) as the monitor would.
    static void scan(const PushBufferBuilder& pb, uint32_t from, uint32_t to) {
        pb.write_to(xbox_GuestBase() + kWindow);
        pbscan_ScanRange(kWindow + from, kWindow + to);
    }
    // The inventory as (subchannel, method, count) triples.
    static std::vector<std::vector<uint32_t>> inventory() {
        std::vector<std::vector<uint32_t>> out;
        const MethodInventory& inv = pbscan_Inventory();
        for (uint32_t i = 0; i < inv.count; ++i)
            out.push_back({inv.entries[i].subchannel, inv.entries[i].method, inv.entries[i].count});
        return out;
    }
    static std::vector<uint32_t> stats() {
        const PushBufferScanStats& s = pbscan_Stats();
        return {s.segments, s.words, s.jumps, s.calls, s.unrecognised};
    }
    static std::string report() {
        ::testing::internal::CaptureStderr();
        pbscan_Report();
        return ::testing::internal::GetCapturedStderr();
    }
};

using Rows = std::vector<std::vector<uint32_t>>;

TEST_F(PbScanTest, AJumpFirstEndsTheSegmentAtOnce) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    PushBufferBuilder pb(kOrigin);
    pb.jump(kOrigin + 0x100).method(0, 0x0100, {1});
    scan(pb, kOrigin, pb.end());
    // segments, words, jumps, calls, unrecognised
    EXPECT_EQ(stats(), (std::vector<uint32_t>{1, 1, 1, 0, 0}));
    EXPECT_TRUE(inventory().empty());
    // The old jump form ends it the same way.
    PushBufferBuilder old(kOrigin + 0x1000);
    old.old_jump(kOrigin).method(0, 0x0100, {1});
    scan(old, kOrigin + 0x1000, old.end());
    EXPECT_EQ(stats(), (std::vector<uint32_t>{2, 2, 2, 0, 0}));
    EXPECT_TRUE(inventory().empty());
}

TEST_F(PbScanTest, ACallReturnsAndACallInsideItIsSkipped) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    PushBufferBuilder pb(kOrigin);
    pb.method(0, 0x0100, {7}).call(kOrigin + 0x2000).method(0, 0x0104, {1, 2});
    uint32_t end = pb.cursor();
    // The subroutine: a method, a call that must not be followed, a return.
    pb.at(kOrigin + 0x2000).method(2, 0x0200, {3}).call(kOrigin + 0x3000).ret();
    pb.at(kOrigin + 0x3000).method(0, 0x0300, {4}).ret();
    scan(pb, kOrigin, end);
    // Top: 2 + 1 + 3 words; subroutine: 2 + 1 + 1.
    EXPECT_EQ(stats(), (std::vector<uint32_t>{1, 10, 0, 1, 0}));
    EXPECT_EQ(inventory(), (Rows{{0, 0x0100, 1}, {2, 0x0200, 1}, {0, 0x0104, 1}, {0, 0x0108, 1}}));
}

TEST_F(PbScanTest, AJumpInsideACallMovesTheSubroutineOn) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    PushBufferBuilder pb(kOrigin);
    pb.call(kOrigin + 0x2000).method(0, 0x0100, {1});
    uint32_t end = pb.cursor();
    pb.at(kOrigin + 0x2000).jump(kOrigin + 0x5000);
    pb.at(kOrigin + 0x5000).method(0, 0x0208, {9}).ret();
    scan(pb, kOrigin, end);
    EXPECT_EQ(stats(), (std::vector<uint32_t>{1, 7, 1, 1, 0}));
    EXPECT_EQ(inventory(), (Rows{{0, 0x0208, 1}, {0, 0x0100, 1}}));
}

TEST_F(PbScanTest, HeadersReturnsAndOddWordsDecode) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    PushBufferBuilder pb(kOrigin);
    pb.method_ni(0, 0x0100, {0xAAAA})   // non-increasing, count 1: the next word is a header again
        .method(1, 0x0104, {1, 2})      // increasing: 0x0104 and 0x0108
        .method_ni(3, 0x1818, {5, 6, 7})  // non-increasing: three times 0x1818
        .ret()                          // a return at the top level is ignored
        .word(0x00010000)               // unrecognised (bit 16)
        .word(0x00000003)               // unrecognised (low bits 3)
        .header_only(0, 0x0300, 0)      // count 0: nothing more
        .header_only(0, 0x0304, 5);     // at the last address: nothing more
    scan(pb, kOrigin, pb.end());
    EXPECT_EQ(stats(), (std::vector<uint32_t>{1, 14, 0, 0, 2}));
    EXPECT_EQ(inventory(), (Rows{{0, 0x0100, 1}, {1, 0x0104, 1}, {1, 0x0108, 1}, {3, 0x1818, 3}}));
}

TEST_F(PbScanTest, AStretchIsCutAtFourMegabytes) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    // Zero words are headers with no parameters; the last ones inside the
    // first 4 MB and the first outside carry methods.
    PushBufferBuilder pb(kOrigin);
    pb.at(kOrigin + 0x400000 - 8).method(0, 0x0100, {1});
    pb.method(0, 0x0104, {1});
    std::memset(xbox_GuestBase() + kWindow + kOrigin, 0, 0x400000 + 8);
    scan(pb, kOrigin, kOrigin + 0x800000);
    EXPECT_EQ(stats(), (std::vector<uint32_t>{1, 0x100000, 0, 0, 0}));
    EXPECT_EQ(inventory(), (Rows{{0, 0x0100, 1}}));
}

TEST_F(PbScanTest, WordsOfACallCountTowardsTheCallersLimit) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    // The subroutine is 4 MB of parameterless headers: it stops at its own
    // limit, and the caller, now past 0x100000 words, stops after the call.
    constexpr uint32_t kSub = 0x01000000;
    std::memset(xbox_GuestBase() + kWindow + kSub, 0, 0x400000);
    PushBufferBuilder pb(kOrigin);
    pb.call(kSub).method(0, 0x0100, {1});
    scan(pb, kOrigin, pb.end());
    EXPECT_EQ(stats(), (std::vector<uint32_t>{1, 0x100001, 0, 1, 0}));
    EXPECT_TRUE(inventory().empty());
}

TEST_F(PbScanTest, TargetsAndRangesOutsideTheWindowEndTheWalk) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    struct Case {
        const char* what;
        uint32_t target;  // physical offset the call or jump names
        bool jump_in_call;
    };
    const Case cases[] = {
        {"call past the window", 0x08000000, false},
        {"call at the top of the 256 MB field", 0x0FFFFFFC, false},
        {"jump inside a call past the window", 0x0A000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pbscan_Reset();
        PushBufferBuilder pb(kOrigin);
        if (c.jump_in_call) {
            pb.call(kOrigin + 0x2000).method(0, 0x0100, {1});
            uint32_t end = pb.cursor();
            pb.at(kOrigin + 0x2000).jump(c.target);
            scan(pb, kOrigin, end);
            EXPECT_EQ(pbscan_Stats().calls, 1u);
        } else {
            pb.call(c.target).method(0, 0x0100, {1});
            scan(pb, kOrigin, pb.end());
            EXPECT_EQ(pbscan_Stats().calls, 0u);
        }
        EXPECT_TRUE(inventory().empty());
        EXPECT_EQ(pbscan_Stats().segments, 1u);
    }
    // A stretch handed from beyond the window reads nothing.
    pbscan_Reset();
    pbscan_ScanRange(0x8FFF0000u, 0x8FFF0100u);
    EXPECT_EQ(stats(), (std::vector<uint32_t>{1, 0, 0, 0, 0}));
    // A stretch that runs off the window's end stops at its last word.
    pbscan_Reset();
    PushBufferBuilder edge(0x07FFFFF8);
    edge.method(0, 0x0100, {1});
    scan(edge, 0x07FFFFF8, 0x08000100);
    EXPECT_EQ(stats(), (std::vector<uint32_t>{1, 2, 0, 0, 0}));
    EXPECT_EQ(inventory(), (Rows{{0, 0x0100, 1}}));
}

TEST_F(PbScanTest, TheInventoryKeeps4096PairsAndWarnsOnce) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    PushBufferBuilder pb(kOrigin);
    // 4097 distinct pairs, then the first and the 4097th again.
    for (uint32_t i = 0; i <= 4096; ++i) pb.method_ni(i / 2048, (i % 2048) * 4, {i});
    pb.method_ni(0, 0, {0}).method_ni(2, 0, {0});
    ::testing::internal::CaptureStderr();
    scan(pb, kOrigin, pb.end());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[PB] method table full at 4096 -- inventory is truncated\n");
    const MethodInventory& inv = pbscan_Inventory();
    ASSERT_EQ(inv.count, 4096u);
    EXPECT_EQ(inv.entries[0].count, 2u);
    EXPECT_EQ(inv.entries[4095].subchannel, 1u);
    EXPECT_EQ(inv.entries[4095].method, 0x1FFCu);
    for (uint32_t i = 0; i < inv.count; ++i) EXPECT_NE(inv.entries[i].subchannel, 2u);
}

TEST_F(PbScanTest, NothingIsScannedWithoutASwitchOrForwardRange) {
    PushBufferBuilder pb(kOrigin);
    pb.method(0, 0x0100, {1});
    scan(pb, kOrigin, pb.end());
    EXPECT_EQ(stats(), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    pbscan_Reset();
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    scan(pb, pb.end(), kOrigin);
    scan(pb, kOrigin, kOrigin);
    EXPECT_EQ(stats(), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(report(), "");
}

TEST_F(PbScanTest, TheReportListsTotalsAndLabelledPairs) {
    ScopedEnv env{{"RECOMP_PB_SCAN", "1"}};
    PushBufferBuilder pb(kOrigin);
    pb.method(0, 0x1720, {0, 0}).method(5, 0x0FD8, {1}).word(0x00010000).jump(kOrigin);
    scan(pb, kOrigin, pb.end());
    EXPECT_EQ(report(),
              "[PB] 1 segments, 7 words, 1 jumps, 0 calls, 1 unrecognised -- 3 distinct (subchannel, method) pairs\n"
              "  [PB]   subch 0  method 0x1720  x1      SET_VERTEX_DATA_ARRAY_OFFSET\n"
              "  [PB]   subch 0  method 0x1724  x1      \n"
              "  [PB]   subch 5  method 0x0FD8  x1      SET_COMBINER_*\n");
    struct Label {
        uint32_t method;
        const char* text;
    };
    for (Label l : {Label{0x0000, "SET_OBJECT"}, Label{0x0130, "SET_FLIP_READ"}, Label{0x0B00, "SET_TRANSFORM_CONSTANT"},
                    Label{0x0B80, "SET_TRANSFORM_PROGRAM"}, Label{0x1D6C, "SET_ZSTENCIL_CLEAR"},
                    Label{0x1B14, "SET_TEXTURE_IMAGE_RECT"}, Label{0x1B10, ""}, Label{0x1FFC, ""}})
        EXPECT_STREQ(pbscan_MethodLabel(l.method), l.text) << std::hex << l.method;
}

TEST_F(PbScanTest, WithExecTheMethodsReachTheExecutorAndTheReportNamesCalls) {
    ScopedEnv env{{"RECOMP_PB_EXEC", "1"}, {"RECOMP_PB_SCAN", nullptr}};
    PushBufferBuilder pb(kOrigin);
    pb.method(0, 0x0200, {0x01E00010, 0x00F00020}).call(kOrigin + 0x2000);
    uint32_t end = pb.cursor();
    pb.at(kOrigin + 0x2000).method_ni(0, 0x020C, {0x0500}).method(3, 0x0100, {0x77}).ret();
    // An increasing run past the last method goes on counting up; it does not
    // wrap round to method 0x0000.
    pb.at(kOrigin + 0x3000).method(0, 0x1FFC, {5, 6});
    scan(pb, kOrigin, end);
    pbscan_ScanRange(kWindow + kOrigin + 0x3000, kWindow + kOrigin + 0x300C);
    const PbExecState& s = pbexec_State();
    EXPECT_EQ(s.surface.clip_x, 0x10u);
    EXPECT_EQ(s.surface.clip_width, 0x1E0u);
    EXPECT_EQ(s.surface.clip_y, 0x20u);
    EXPECT_EQ(s.surface.clip_height, 0xF0u);
    EXPECT_EQ(s.surface.pitch, 0x500u);
    ASSERT_EQ(s.unhandled.count, 3u);
    EXPECT_EQ(s.unhandled.entries[0].method, 0x0100u);
    EXPECT_EQ(s.unhandled.entries[0].last, 0x77u);
    EXPECT_EQ(s.unhandled.entries[1].method, 0x1FFCu);
    EXPECT_EQ(s.unhandled.entries[2].method, 0x2000u);
    EXPECT_EQ(s.unhandled.entries[2].last, 6u);
    // The inventory is kept, but only RECOMP_PB_SCAN prints it.
    EXPECT_EQ(pbscan_Inventory().count, 6u);
    EXPECT_EQ(pbscan_Inventory().entries[5].method, 0x2000u);
    std::string text = report();
    EXPECT_NE(text.find("[PB] 1 pushbuffer calls followed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("segments"), std::string::npos) << text;
    EXPECT_EQ(text.find("  [PB]   subch"), std::string::npos) << text;
}

}  // namespace
