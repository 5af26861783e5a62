// The audio processor's front-end methods, written through the trapped method
// window: each case checks the guest words it must change and, by a diff of
// the descriptor and table memory, that it changed nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apu_fixture.h"
#include "audio/apu_methods.h"
#include "audio/apu_state.h"

namespace {

using apu_test::ApuFixture;
using namespace audio;

const bool g_vcpu_off = [] { return ::setenv("RECOMP_VCPU", "0", 1) == 0; }();

// Guest memory the methods reach (below 64 MB, not committed: identity).
constexpr uint32_t kVoices = 0x00100000;    // 256 x 128 bytes
constexpr uint32_t kSge = 0x00108000;       // scatter-gather table
constexpr uint32_t kSegments = 0x0010C000;  // stream segment table
constexpr uint32_t kWatched = 0x00100000;
constexpr uint32_t kWatchedEnd = 0x00110000;

uint32_t vd(uint32_t voice, uint32_t offset) { return kVoices + voice * 128 + offset; }

class ApuMethods : public ApuFixture {
protected:
    void SetUp() override {
        ApuFixture::SetUp();
        ASSERT_TRUE(g_vcpu_off);
        ASSERT_NE(start(), nullptr);
        reset();
    }

    // Guest memory with every word distinct, the table bases set, the lists
    // empty, the front-end parts of the model and the counts cleared.
    void reset() {
        for (uint32_t a = kWatched; a < kWatchedEnd; a += 4) guest::st32(a, 0xA0000000u | ((a - kWatched) * 0x1001u));
        MCPXAPUState* s = state_;
        std::memset(s->regs, 0, sizeof s->regs);
        std::memset(s->streams, 0, sizeof s->streams);
        std::memset(s->positional, 0, sizeof s->positional);
        std::memset(s->stream_state, 0, sizeof s->stream_state);
        std::memset(s->bin_headroom, 0, sizeof s->bin_headroom);
        std::memset(s->bins_3d, 0, sizeof s->bins_3d);
        std::memset(s->voice_lock, 0, sizeof s->voice_lock);
        s->headroom_3d = 0;
        s->irq_recompute = 0;
        s->current_stream_list = s->sge_index_a = s->sge_index_b = s->hrir_entry = 0;
        s->regs[kApuVoiceBase] = kVoices;
        s->regs[kApuSgeBase] = kSge;
        s->regs[kApuSegmentBase] = kSegments;
        for (uint32_t l = 1; l <= 3; ++l) s->regs[apu_list_top(l)] = kApuListEnd;
        apu_clear_method_counts();
    }

    // A method through the trapped window, as the game writes it.
    static void method(uint32_t m, uint32_t value) { *reg_ptr(kApuMethodBase + m) = value; }

    static std::vector<uint32_t> snapshot() {
        std::vector<uint32_t> w;
        for (uint32_t a = kWatched; a < kWatchedEnd; a += 4) w.push_back(guest::ld32(a));
        return w;
    }
};

struct MethodCase {
    const char* name;
    std::function<void(MCPXAPUState*)> setup;  // descriptor words and registers before
    std::vector<std::pair<uint32_t, uint32_t>> methods;
    std::map<uint32_t, uint32_t> writes;  // guest address -> word after; nothing else may change
    std::function<void(MCPXAPUState*)> check;
};

TEST_F(ApuMethods, EachMethodChangesItsWordsAndNothingElse) {
    const std::vector<MethodCase> cases = {
        {"voice on at the top of list 1, ahead of the old top",
         [](MCPXAPUState* s) {
             s->regs[apu_list_top(1)] = 7;
             s->regs[kApuAntecedent] = 0x00010000;
             guest::st32(vd(3, 0x7C), 0x0ABC1111);
             guest::st32(vd(3, 0x54), 0x00000000);
             guest::st32(vd(3, 0x58), 0xAB123456);
             guest::st32(vd(3, 0x34), 0x22223333);
         },
         {{0x124, 3}},
         {{vd(3, 0x7C), 0x0ABC0007}, {vd(3, 0x54), 0x00200000}, {vd(3, 0x58), 0xAB000000},
          {vd(3, 0x34), 0x22223333}},
         [](MCPXAPUState* s) { EXPECT_EQ(s->regs[apu_list_top(1)], 3u); }},
        {"voice on after an antecedent, before its old successor",
         [](MCPXAPUState* s) {
             s->regs[kApuAntecedent] = 5;
             guest::st32(vd(5, 0x7C), 0x12340009);
             guest::st32(vd(4, 0x7C), 0x5678FFFF);
             guest::st32(vd(4, 0x54), 0x00040000);  // paused bit kept
             guest::st32(vd(4, 0x58), 0x00000010);
         },
         {{0x124, 4}},
         {{vd(5, 0x7C), 0x12340004}, {vd(4, 0x7C), 0x56780009}, {vd(4, 0x54), 0x00240000}, {vd(4, 0x58), 0}},
         [](MCPXAPUState* s) { EXPECT_EQ(s->regs[apu_list_top(1)], kApuListEnd); }},
        {"voice on starts both envelopes",
         [](MCPXAPUState* s) {
             s->regs[kApuAntecedent] = 0x00030000;
             guest::st32(vd(9, 0x08), 0x00ABC000);  // amplitude delay 0xABC
             guest::st32(vd(9, 0x14), 0x00123000);  // modulation hold 0x123
             guest::st32(vd(9, 0x54), 0);
             guest::st32(vd(9, 0x58), 0);
             guest::st32(vd(9, 0x7C), 0);
             s->streams[9].current = 1;
             s->streams[9].segment = 4;
             s->positional[9].left_delay[3] = 1.0f;
             s->positional[9].filter[1].low = 2.0f;
             s->stream_state[9].primed = 1;
         },
         {{0x124, 0x13000009}},  // amplitude state 1, modulation state 3
         {{vd(9, 0x54), 0x13200000}, {vd(9, 0x34), (0x123u * 16) << 16 | (0xABC * 16)},
          {vd(9, 0x7C), kApuListEnd}},
         [](MCPXAPUState* s) {
             EXPECT_EQ(s->regs[apu_list_top(3)], 9u);
             EXPECT_EQ(s->streams[9].current, 0);
             EXPECT_EQ(s->streams[9].segment, 0u);
             EXPECT_EQ(s->positional[9].left_delay[3], 0.0f);
             EXPECT_EQ(s->positional[9].filter[1].low, 0.0f);
             EXPECT_EQ(s->stream_state[9].primed, 0);
             EXPECT_FALSE(apu_voice_locked(s, 9));  // taken for the method only
         }},
        {"release sets both envelopes to their release",
         [](MCPXAPUState* s) {
             (void)s;
             guest::st32(vd(2, 0x6C), 0xFFFFF123);
             guest::st32(vd(2, 0x18), 0x00030045);
             guest::st32(vd(2, 0x54), 0x11240000);
         },
         {{0x12C, 2}},
         {{vd(2, 0x34), (0x45u * 16) << 16 | (0x123 * 16)}, {vd(2, 0x54), 0x66240000}},
         nullptr},
        {"pause bit and voice off",
         [](MCPXAPUState*) {
             guest::st32(vd(6, 0x54), 0x00200000);
             guest::st32(vd(7, 0x54), 0x00240000);
         },
         {{0x140, 0x00040006}, {0x128, 7}},
         {{vd(6, 0x54), 0x00240000}, {vd(7, 0x54), 0x00040000}},
         nullptr},
        {"pitch keeps the link",
         [](MCPXAPUState* s) {
             s->regs[kApuCurrentVoice] = 2;
             guest::st32(vd(2, 0x7C), 0xFFFF0042);
         },
         {{0x37C, 0x1234ABCD}},
         {{vd(2, 0x7C), 0x12340042}},
         nullptr},
        {"descriptor words through the current voice",
         [](MCPXAPUState* s) {
             s->regs[kApuCurrentVoice] = 1;
             guest::st32(vd(1, 0x20), 0x7F000000);
             guest::st32(vd(1, 0x1C), 0xBEEF0000);
         },
         {{0x300, 0x11}, {0x318, 0x22}, {0x364, 0x33}, {0x378, 0x44}, {0x3A0, 0xFF123456}, {0x31C, 0xFFFFFFFF}},
         {{vd(1, 0x00), 0x11},
          {vd(1, 0x18), 0x22},
          {vd(1, 0x64), 0x33},
          {vd(1, 0x78), 0x44},
          {vd(1, 0x20), 0x7F123456},
          {vd(1, 0x1C), 0xBEEFFFFF}},
         nullptr},
        {"current voice by method, then stream lists",
         nullptr,
         {{0x2F8, 12}, {0x320, 0x00123405}, {0x35C, 0x000001FF}},
         {},
         [](MCPXAPUState* s) {
             EXPECT_EQ(s->regs[kApuCurrentVoice], 12u);
             EXPECT_EQ(s->streams[12].base[0], 0x1234u);
             EXPECT_EQ(s->streams[12].count[0], 5);
             EXPECT_EQ(s->streams[12].base[1], 0x1u);
             EXPECT_EQ(s->streams[12].count[1], 0xFF);
         }},
        {"segment and scatter-gather tables",
         nullptr,
         {{0x190, 3}, {0x604, 0xAAAA5555}, {0x804, 2}, {0x808, 0x12345FFF}, {0x1800, 5}, {0x1808, 0xFFFFFFFF}},
         {{kSegments + 3 * 8 + 4, 0xAAAA5555}, {kSge + 2 * 8, 0x12345000}, {kSge + 5 * 8, 0xFFFFF000}},
         [](MCPXAPUState* s) {
             EXPECT_EQ(s->current_stream_list, 3u);
             EXPECT_EQ(s->sge_index_a, 2u);
             EXPECT_EQ(s->sge_index_b, 5u);
         }},
        {"headrooms and 3D bins are masked",
         nullptr,
         {{0x204, 0xFF}, {0x27C, 0x0A}, {0x280, 0x0F}, {0x2C0, 0xFFE1C2A3}},
         {},
         [](MCPXAPUState* s) {
             EXPECT_EQ(s->bin_headroom[1], 7);
             EXPECT_EQ(s->bin_headroom[31], 2);
             EXPECT_EQ(s->headroom_3d, 7);
             EXPECT_EQ(s->bins_3d[0], 0x03);
             EXPECT_EQ(s->bins_3d[1], 0x02);
             EXPECT_EQ(s->bins_3d[2], 0x01);
             EXPECT_EQ(s->bins_3d[3], 0x1F);
         }},
        {"notification method with the notify bit",
         [](MCPXAPUState* s) {
             s->regs[kApuFeNotify] = 0x8000;
             s->regs[kApuFectl] = 0x3;
         },
         {{0x8000, 0}},
         {},
         [](MCPXAPUState* s) {
             EXPECT_EQ(s->regs[kApuFectl], 0xFE3u);
             EXPECT_EQ(s->irq_recompute, 1);
         }},
        {"notification method without it",
         [](MCPXAPUState* s) { s->regs[kApuFectl] = 0x3; },
         {{0x8000, 0}},
         {},
         [](MCPXAPUState* s) {
             EXPECT_EQ(s->regs[kApuFectl], 0x3u);
             EXPECT_EQ(s->irq_recompute, 0);
         }},
        {"unknown method: the registers and its count only",
         nullptr,
         {{0x1234, 0x55}},
         {},
         [](MCPXAPUState* s) {
             EXPECT_EQ(s->regs[kApuLastMethod], 0x1234u);
             EXPECT_EQ(s->regs[kApuLastParam], 0x55u);
             EXPECT_EQ(apu_method_count(0x1234), 1u);
         }},
        // Voices beyond the host arrays: nothing performed.
        {"voice 256 and above is ignored",
         [](MCPXAPUState* s) { s->regs[kApuAntecedent] = 0x00010000; },
         {{0x124, 0x100}, {0x12C, 0x1FF}, {0x140, 0x00040100}, {0x128, 0xFFFF}},
         {},
         [](MCPXAPUState* s) {
             EXPECT_EQ(s->regs[apu_list_top(1)], kApuListEnd);
             EXPECT_EQ(s->regs[kApuLastMethod], 0x128u);
             EXPECT_EQ(apu_method_count(0x124), 1u);
         }},
        {"a current voice of 256 and above is ignored",
         [](MCPXAPUState* s) { s->regs[kApuCurrentVoice] = 300; },
         {{0x300, 1}, {0x37C, 0x12340000}, {0x31C, 3}, {0x2FC, 1}, {0x320, 0x105}},
         {},
         nullptr},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.setup) c.setup(state_);
        const std::vector<uint32_t> before = snapshot();
        for (const auto& [m, v] : c.methods) method(m, v);
        const std::vector<uint32_t> after = snapshot();
        for (size_t i = 0; i < before.size(); ++i) {
            const uint32_t a = kWatched + static_cast<uint32_t>(i) * 4;
            auto w = c.writes.find(a);
            if (w != c.writes.end())
                EXPECT_EQ(after[i], w->second) << std::hex << "word at 0x" << a;
            else
                EXPECT_EQ(after[i], before[i]) << std::hex << "word at 0x" << a << " changed";
        }
        EXPECT_EQ(state_->regs[kApuLastMethod], c.methods.back().first);
        EXPECT_EQ(state_->regs[kApuLastParam], c.methods.back().second);
        if (c.check) c.check(state_);
    }
}

TEST_F(ApuMethods, HrirCoefficientsAreSignMagnitudeBytesAndTheDelayAFixedPointHalf) {
    method(0x160, 3);
    method(0x43C, 0x02000281);  // bytes 0x81, 0x02, high half 0x0200
    const float* e = state_->hrir[3];
    EXPECT_EQ(e[30], -1.0f / 128);
    EXPECT_EQ(e[31 + 30], 2.0f / 128);
    EXPECT_EQ(e[62], 1.0f);
    // 0x400 + 4k: left 2k, 2k+1 from bytes 0, 2; right from bytes 1, 3.
    method(0x404, 0xFF7F0180);
    EXPECT_EQ(e[2], -0.0f);
    EXPECT_EQ(e[3], 127.0f / 128);
    EXPECT_EQ(e[31 + 2], 1.0f / 128);
    EXPECT_EQ(e[31 + 3], -127.0f / 128);
    method(0x43C, 0xFE000000);  // negative delay: -512 / 512
    EXPECT_EQ(e[62], -1.0f);
}

TEST_F(ApuMethods, HrirEntriesBeyondTheTableChangeNothing) {
    method(0x160, 3);
    method(0x400, 0x40404040);
    method(0x43C, 0x04004040);
    std::vector<float> table(&state_->hrir[0][0], &state_->hrir[0][0] + kApuHrirEntries * kApuHrirFloats);
    method(0x160, 200);  // any 16-bit value reaches the method
    EXPECT_EQ(state_->hrir_entry, 200u);
    for (uint32_t m = 0x400; m <= 0x43C; m += 4) method(m, 0x7F7F7F7F);
    EXPECT_EQ(std::memcmp(table.data(), &state_->hrir[0][0], table.size() * sizeof(float)), 0);

    // 0x31C naming that entry keeps the targets; entry 3 sets them.
    state_->regs[kApuVoiceBase] = kVoices;
    state_->regs[kApuCurrentVoice] = 1;
    const ApuVoicePositional before = state_->positional[1];
    method(0x31C, 200);
    EXPECT_EQ(std::memcmp(&before, &state_->positional[1], sizeof before), 0);
    EXPECT_EQ(guest::ld32(vd(1, 0x1C)) & 0xFFFF, 200u);
    method(0x31C, 3);
    EXPECT_EQ(state_->positional[1].target_delay, 2.0f);
    EXPECT_NE(state_->positional[1].left_target[0], 0.0f);
    // A voice of 64 or more takes no positional targets.
    state_->regs[kApuCurrentVoice] = 64;
    const ApuVoicePositional v64 = state_->positional[64];
    method(0x31C, 3);
    EXPECT_EQ(std::memcmp(&v64, &state_->positional[64], sizeof v64), 0);
}

TEST_F(ApuMethods, TargetsAreScaledToATotalOfTwoAndTheDelayClamped) {
    std::vector<float> entry(kApuHrirFloats, 0.0f);
    for (uint32_t i = 0; i < kApuHrirTaps; ++i) {
        entry[i] = 0.01f * (i + 1);                  // left sum 4.96
        entry[kApuHrirTaps + i] = -0.02f * (i % 3);  // right sum -0.6
    }
    struct Case {
        float delay, want;
    } const delays[] = {{100, 42}, {-100, -42}, {41.5f, 41.5f}, {-3, -3}};
    for (const Case& d : delays) {
        ApuVoicePositional p{};
        apu_hrtf_set_target(&p, entry.data(), d.delay);
        EXPECT_EQ(p.target_delay, d.want);
        double l = 0, r = 0;
        for (uint32_t i = 0; i < kApuHrirTaps; ++i) {
            l += p.left_target[i];
            r += p.right_target[i];
        }
        EXPECT_NEAR(std::fabs(l) + std::fabs(r), 2.0, 1e-5);
        EXPECT_NEAR(p.left_target[4] / p.left_target[0], 5.0, 1e-5);  // shape kept
        EXPECT_EQ(p.delay, 0.0f);  // the current delay approaches later
    }
    // All-zero taps: unscaled.
    std::vector<float> zero(kApuHrirFloats, 0.0f);
    ApuVoicePositional p{};
    p.left_target[0] = 9;
    apu_hrtf_set_target(&p, zero.data(), 0);
    EXPECT_EQ(p.left_target[0], 0.0f);
}

TEST_F(ApuMethods, TheStatisticsListTheEightMostCountedMethodsThenClear) {
    for (uint32_t i = 0; i < 10; ++i)
        for (uint32_t n = 0; n <= i; ++n) method(0x300 + 4 * (i % 7), n);
    for (int n = 0; n < 4; ++n) method(0x200, n);  // ties with 0x30C: the lower method first
    method(0x8000, 0);
    ::testing::internal::CaptureStdout();
    apu_log_fe_methods();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // 0x300: 1 + 8, 0x304: 2 + 9, 0x308: 3 + 10, 0x30C: 4 ... 0x318: 7, 0x200: 4, 0x8000: 1 (not listed).
    EXPECT_EQ(out,
              "[APU]     FE method 0x0308 x13\n"
              "[APU]     FE method 0x0304 x11\n"
              "[APU]     FE method 0x0300 x9\n"
              "[APU]     FE method 0x0318 x7\n"
              "[APU]     FE method 0x0314 x6\n"
              "[APU]     FE method 0x0310 x5\n"
              "[APU]     FE method 0x0200 x4\n"
              "[APU]     FE method 0x030C x4\n");
    EXPECT_EQ(apu_method_count(0x8000), 0u);
    ::testing::internal::CaptureStdout();
    apu_log_fe_methods();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
