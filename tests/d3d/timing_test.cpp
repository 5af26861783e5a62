// The renderer's adjustments of the game's timing: the Swap bookkeeping, the
// frame-clock compensation, the kick-off size, the write-combine flush and
// the GPU wait of D3D_BlockOnTime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "d3d/hooks.h"
#include "d3d/timing.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "game/unwritten.h"
#include "guest/mmio_access.h"
#include "guest/translated.h"
#include "platform/time.h"
#include "support/d3d_fixture.h"
#include "support/scoped_env.h"

namespace {

namespace gm = game::frame_loop_tasks_maths;
namespace xd = game::xdk_direct3d;
using testing_support::D3dSettingsFixture;
using testing_support::ScopedEnv;

uint64_t g_host = 0;
uint64_t g_guest = 0;
uint64_t host_clock() { return g_host; }
uint64_t guest_clock() { return g_guest; }

class D3dTiming : public D3dSettingsFixture {
protected:
    void SetUp() override {
        D3dSettingsFixture::SetUp();
        d3d::d3d_timing_reset_for_tests();
        d3d::d3d_timing_set_clocks(host_clock, guest_clock);
        g_host = 1'000'000;
        g_guest = 7'000'000;
    }
    void TearDown() override {
        d3d::d3d_timing_reset_for_tests();
        d3d::d3d_timing_services() = {};
        D3dSettingsFixture::TearDown();
    }
};

TEST_F(D3dTiming, SwapCapsTheCpuLoadAndCallsTheNeighboursInOrder) {
    static std::vector<std::string> order;
    order.clear();
    d3d::D3dTimingServices& s = d3d::d3d_timing_services();
    s.tick_cheats = [] { order.push_back(std::string("cheats title=") + (d3d::d3d_hook_thread.title_thread ? "1" : "0")); };
    s.load_sample_thread = [](uint32_t slot) { order.push_back("sample " + std::to_string(slot)); };
    s.load_report = [] { order.push_back("report"); };
    struct Case {
        const char* cpu_load_env;
        float before, after;
    };
    const Case cases[] = {{nullptr, 95.5f, 80.0f}, {nullptr, 42.0f, 42.0f}, {nullptr, 80.0f, 80.0f},
                          {"1", 95.5f, 95.5f},     {"0", 95.5f, 80.0f},     {"abc", 95.5f, 80.0f}};
    for (const Case& k : cases) {
        ScopedEnv env{{"VLK_CPU_LOAD", k.cpu_load_env}};
        d3d::d3d_timing_reset_for_tests();
        d3d::d3d_timing_set_clocks(host_clock, guest_clock);
        guest::stf(gm::kCpuFrameTime, k.before);
        d3d::d3d_swap_bookkeeping();
        EXPECT_EQ(guest::ldf(gm::kCpuFrameTime), k.after) << (k.cpu_load_env ? k.cpu_load_env : "unset") << " "
                                                           << k.before;
    }
    // The cheats tick comes before the thread is marked; the load samples after.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "cheats title=0");
    EXPECT_EQ(order[1], "sample 0");
    EXPECT_EQ(order[2], "report");
}

// The ratio is the average since the first Swap, measured once either clock
// has run past its threshold.
TEST_F(D3dTiming, ClockRatioCases) {
    struct Case {
        uint64_t dh, dg;
        double ratio;
    };
    const Case cases[] = {
        {100'000'000, 73'333'333, 0.0},          // neither past its threshold
        {100'000'001, 50'000'000, 50'000'000.0 / 100'000'001.0},
        {1'000, 73'333'334, 73'333'334.0 / 1'000.0},
        {200'000'000, 146'666'666, 0.73333333},
    };
    for (const Case& k : cases) {
        d3d::d3d_timing_reset_for_tests();
        d3d::d3d_timing_set_clocks(host_clock, guest_clock);
        g_host = 5'000'000;
        g_guest = 9'000'000;
        d3d::d3d_swap_bookkeeping();
        EXPECT_EQ(d3d::d3d_clock_ratio, 0.0);
        g_host += k.dh;
        g_guest += k.dg;
        d3d::d3d_swap_bookkeeping();
        EXPECT_NEAR(d3d::d3d_clock_ratio, k.ratio, 1e-9) << k.dh << " " << k.dg;
        // The base does not move: a later Swap averages over the whole run.
        if (k.ratio != 0.0) {
            g_host += k.dh;
            g_guest += 3 * k.dg;
            d3d::d3d_swap_bookkeeping();
            EXPECT_NEAR(d3d::d3d_clock_ratio, 2.0 * k.ratio, 1e-9);
        }
    }
}

TEST_F(D3dTiming, CompensationCases) {
    const uint64_t stamp = 0x0000000712345678ull;
    struct Case {
        const char* what;
        uint64_t entry_tsc;
        uint32_t entry_clock;  // low word of the stamp at entry
        double ratio;
        uint64_t spent;  // host ticks since entry
        uint64_t want;
    };
    const Case cases[] = {
        {"compensated", 1000, 0x12345678, 0.733, 10'000'000, stamp + 7'330'000},
        {"truncated", 1000, 0x12345678, 0.5, 3, stamp + 1},
        {"not measured", 0, 0x12345678, 0.733, 10'000'000, stamp},
        {"ratio unknown", 1000, 0x12345678, 0.0, 10'000'000, stamp},
        {"new frame meanwhile", 1000, 0x12345679, 0.733, 10'000'000, stamp},
        // A thread moved to a core whose counter lags reads an earlier time.
        {"clock earlier than at entry", 1000, 0x12345678, 0.733, static_cast<uint64_t>(-5), stamp},
    };
    for (const Case& k : cases) {
        guest::st64(gm::kFrameStartStamp, stamp);
        d3d::d3d_clock_ratio = k.ratio;
        d3d::d3d_hook_thread.entry_tsc = k.entry_tsc;
        d3d::d3d_hook_thread.entry_clock = k.entry_clock;
        g_host = k.entry_tsc + k.spent;
        d3d::d3d_clock_compensate();
        EXPECT_EQ(guest::ld64(gm::kFrameStartStamp), k.want) << k.what;
    }
    d3d::d3d_hook_thread.entry_tsc = 0;
}

TEST_F(D3dTiming, KickOffSizes) {
    struct Case {
        const char* what;
        const char* kb;      // VLK_D3D_KICKOFF_KB
        const char* thread;  // VLK_D3D_THREAD
        const char* interp;  // VLK_INTERP
        int32_t render_thread_setting;
        bool renderer_on;
        uint32_t title, push;  // the library's kick-off and push-buffer sizes
        uint32_t want;
    };
    const Case cases[] = {
        {"2 KB is too small", "2", nullptr, nullptr, 0, true, 32768, 524288, 32768},
        {"1024 KB is too large", "1024", nullptr, nullptr, 0, true, 32768, 524288, 32768},
        {"64 KB", "64", nullptr, nullptr, 0, true, 32768, 524288, 65536},
        {"64 KB, the title's is larger", "64", nullptr, nullptr, 0, true, 131072, 524288, 131072},
        {"64 KB, push buffer too small", "64", nullptr, nullptr, 0, true, 32768, 262143, 32768},
        {"64 KB with the renderer off", "64", nullptr, nullptr, 0, false, 32768, 524288, 65536},
        {"recording by thread switch", nullptr, "1", nullptr, 0, true, 32768, 1048576, 262144},
        {"thread switch 0", nullptr, "0", "3", 1, true, 32768, 1048576, 32768},
        {"thread switch 00 is not 0", nullptr, "00", nullptr, 0, true, 32768, 1048576, 262144},
        {"interpolation by variable", nullptr, nullptr, "2", 0, true, 32768, 1048576, 262144},
        {"interpolation variable 0", nullptr, nullptr, "0", 0, true, 32768, 1048576, 32768},
        {"render-thread setting", nullptr, nullptr, nullptr, 1, true, 32768, 1048576, 262144},
        {"nothing wanted", nullptr, nullptr, nullptr, 0, true, 32768, 1048576, 32768},
        {"recording, renderer off", nullptr, "1", nullptr, 1, false, 32768, 1048576, 32768},
        {"recording, push buffer too small", nullptr, "1", nullptr, 0, true, 32768, 1048575, 32768},
    };
    for (const Case& k : cases) {
        ScopedEnv env{{"VLK_D3D_KICKOFF_KB", k.kb}, {"VLK_D3D_THREAD", k.thread}, {"VLK_INTERP", k.interp}};
        settings_set(SettingsOption::RenderThread, k.render_thread_setting);
        settings_set(SettingsOption::FrameInterpolation, 0);
        d3d::d3d_renderer_enabled = k.renderer_on ? 1 : 0;
        guest::st32(xd::kD3dKickOffSize, k.title);
        guest::st32(xd::kD3dPushBufferSize, k.push);
        testing::internal::CaptureStderr();
        d3d::d3d_kickoff_size_step();
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(guest::ld32(xd::kD3dKickOffSize), k.want) << k.what;
        const bool changed = k.want != k.title;
        char line[96];
        std::snprintf(line, sizeof line, "[D3D] kick-off every %u KB (the title's %u)\n", k.want / 1024,
                      k.title / 1024);
        EXPECT_EQ(out == line, changed) << k.what << ": " << out;
        if (!changed) {
            EXPECT_EQ(out, "") << k.what;
        }
    }
    d3d::d3d_renderer_enabled = -1;
}

// The flush routine on a register that clears bit 16 after a few polls.
namespace flush {
uint32_t reg = 0x00000123;
int reads_until_clear = 0;
std::vector<std::pair<uint32_t, uint32_t>> writes;  // offset, value
int reads = 0;
bool enabled() { return true; }
uint32_t read(uint32_t offset) {
    reads++;
    if (offset == 0x100410 && (reg & 0x10000) && --reads_until_clear <= 0) reg &= ~0x10000u;
    return offset == 0x100410 ? reg : 0;
}
void write(uint32_t offset, uint32_t v) {
    writes.push_back({offset, v});
    if (offset == 0x100410) reg = v;
}
}  // namespace flush

TEST_F(D3dTiming, FlushWriteCombineSetsBit16AndWaitsForItToClear) {
    const uint32_t dev = make_device();
    guest::st32(dev + 0x1C28, 0xFD000000);
    guest::MmioDeviceSeams saved = guest::mmio_device_seams;
    guest::mmio_device_seams.nv2a_enabled = flush::enabled;
    guest::mmio_device_seams.nv2a_read = flush::read;
    guest::mmio_device_seams.nv2a_write = flush::write;
    struct Case {
        const char* wc_flush;
        bool flushes;
    };
    for (const Case& k : {Case{nullptr, true}, Case{"1", true}, Case{"0", false}, Case{"0x", false}}) {
        ScopedEnv env{{"VLK_WC_FLUSH", k.wc_flush}};
        d3d::d3d_timing_reset_for_tests();
        flush::reg = 0x00000123;
        flush::reads_until_clear = 5;
        flush::writes.clear();
        flush::reads = 0;
        guest::GuestContext& c = guest::ctx();
        c.esp = stack_top();
        c.ecx = 0xEEEE;
        guest::call(c, d3d::FlushWriteCombine, kReturnAddress);
        const std::string what = k.wc_flush ? k.wc_flush : "unset";
        EXPECT_EQ(c.esp, stack_top()) << what;
        EXPECT_EQ(c.eax, 0xFD000000u) << what;
        if (k.flushes) {
            ASSERT_EQ(flush::writes.size(), 1u) << what;
            EXPECT_EQ(flush::writes[0].first, 0x100410u);
            EXPECT_EQ(flush::writes[0].second, 0x00010123u);
            EXPECT_EQ(c.ecx, 0x00010123u);
            EXPECT_EQ(flush::reads, 1 + 5) << what;  // the read before the write, then polls until clear
            EXPECT_EQ(flush::reg, 0x00000123u);
        } else {
            EXPECT_TRUE(flush::writes.empty()) << what;
            EXPECT_EQ(flush::reads, 0) << what;
            EXPECT_EQ(c.ecx, 0xEEEEu) << what;
        }
    }
    // Without the GPU model nothing could clear the bit: the routine returns
    // without touching the register instead of polling forever.
    guest::mmio_device_seams = saved;
    d3d::d3d_timing_reset_for_tests();
    guest::GuestContext& c = guest::ctx();
    c.esp = stack_top();
    testing::internal::CaptureStderr();
    guest::call(c, d3d::FlushWriteCombine, kReturnAddress);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.esp, stack_top());
    EXPECT_NE(out.find("no GPU model serves register FD100410"), std::string::npos) << out;
}

// D3D_BlockOnTime's addition: blocks through the GPU model's wait only with
// VLK_GPU_WAIT beginning with 1 and the model running.
namespace wait {
std::vector<std::string> calls;
bool running = true;
bool model_running() { return running; }
void on_word(const uint32_t* word, uint32_t target, uint32_t slack) {
    calls.push_back("word " + std::to_string(*word) + " " + std::to_string(target) + " " + std::to_string(slack));
}
void on_reference(uint32_t target, uint32_t slack) {
    calls.push_back("reference " + std::to_string(target) + " " + std::to_string(slack));
}
}  // namespace wait

TEST_F(D3dTiming, BlockOnTimeWaitsThroughTheGpuModel) {
    d3d::D3dTimingServices& s = d3d::d3d_timing_services();
    s.gpu_model_running = wait::model_running;
    s.gpu_wait = wait::on_word;
    s.gpu_wait_reference = wait::on_reference;
    const uint32_t dev = make_device();
    const uint32_t word = heap_bytes(4);
    guest::st32(word, 555);
    guest::st32(dev + 44, 1000);  // the device's current time F
    struct Case {
        const char* env;
        bool running;
        uint32_t time_word;
        const char* want;  // null: no wait
    };
    const Case cases[] = {
        {"1", true, word, "word 555 1000 100"},
        {"1", true, 0xFD800044, "reference 1000 100"},
        {"10", true, word, "word 555 1000 100"},
        {"1", false, word, nullptr},
        {"0", true, word, nullptr},
        {nullptr, true, word, nullptr},
        {"1", true, 0x00000100, nullptr},  // a time word outside guest memory
    };
    for (const Case& k : cases) {
        ScopedEnv env{{"VLK_GPU_WAIT", k.env}};
        d3d::d3d_timing_reset_for_tests();
        wait::calls.clear();
        wait::running = k.running;
        guest::st32(dev + 48, k.time_word);
        const bool waited = d3d::d3d_block_on_time_gpu_wait(dev, 900);
        EXPECT_EQ(waited, k.want != nullptr) << (k.env ? k.env : "unset");
        if (k.want) {
            ASSERT_EQ(wait::calls.size(), 1u);
            EXPECT_EQ(wait::calls[0], k.want);
        } else {
            EXPECT_TRUE(wait::calls.empty());
        }
    }
}

TEST_F(D3dTiming, SwapBurn) {
    struct Case {
        const char* env;
        uint64_t min_us, max_us;
    };
    const Case cases[] = {
        {"3000", 3000, 50000},
        {"1000:0:4000:1", 5000, 50000},  // period 1: a spike at every Swap
        {"0:0:5000:1", 0, 2500},         // no base: no burn at all
    };
    for (const Case& k : cases) {
        ScopedEnv env{{"VLK_TEST_SWAP_BURN_US", k.env}};
        d3d::d3d_timing_reset_for_tests();
        const uint64_t t0 = platform::monotonic_us();
        d3d::d3d_swap_bookkeeping();
        const uint64_t spent = platform::monotonic_us() - t0;
        EXPECT_GE(spent, k.min_us) << k.env;
        EXPECT_LT(spent, k.max_us) << k.env;
    }
}

TEST_F(D3dTiming, GameOptions) {
    for (int i = 0; i < 10; i++) d3d::GameOptionValues[i] = 100 + i;
    EXPECT_EQ(d3d::patch_get_game_option(0), 100);
    EXPECT_EQ(d3d::patch_get_game_option(9), 109);
    EXPECT_EQ(d3d::patch_get_game_option(10), 0);
    EXPECT_EQ(d3d::patch_get_game_option(-1), 0);
    for (int i = 0; i < 10; i++) d3d::GameOptionValues[i] = 0;
}

}  // namespace
