#include "d3d/timing.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "app/settings.h"
#include "d3d/front_end.h"
#include "d3d/hooks.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "game/unwritten.h"
#include "guest/machine.h"
#include "guest/memory_layout.h"
#include "guest/mmio_access.h"
#include "guest/translated.h"
#include "platform/env.h"
#include "platform/time.h"

namespace d3d {

using namespace guest;
namespace gm = game::frame_loop_tasks_maths;
namespace xd = game::xdk_direct3d;

namespace {

D3dTimingServices g_services{};

uint64_t (*g_guest_clock)() = recomp_rdtsc;

// Cached switches: -1 not read yet.
int g_wc_flush_off = -1;
int g_gpu_wait_on = -1;
bool g_wc_flush_told = false;

struct SwapBurn {
    bool read = false;
    int32_t base = 0, jitter = 0, spike = 0, period = 0;
};
SwapBurn g_burn;

// The library's device record: the register base word, and the two words
// D3D_BlockOnTime compares (the device's current time and the pointer to the
// GPU time word).
constexpr uint32_t kDeviceRegisterBase = 0x1C28;
constexpr uint32_t kDeviceCurrentTime = 44;
constexpr uint32_t kDeviceGpuTimePointer = 48;
// The GPU's write-combine flush register (offset from the register base) and
// its busy bit.
constexpr uint32_t kFlushRegister = 0x100410;
constexpr uint32_t kFlushBusy = 0x10000;
// The GPU model's reference counter register.
constexpr uint32_t kNv2aReferenceCounter = 0xFD800044;

bool starts_with(const char* v, char ch) { return v && v[0] == ch; }

void burn_until(uint64_t end_us) {
    while (platform::monotonic_us() < end_us) {
    }
}

void swap_burn() {
    if (!g_burn.read) {
        g_burn.read = true;
        if (const char* v = platform::env_get("VLK_TEST_SWAP_BURN_US"))
            std::sscanf(v, "%d:%d:%d:%d", &g_burn.base, &g_burn.jitter, &g_burn.spike, &g_burn.period);
    }
    if (g_burn.base <= 0) return;
    uint64_t us = static_cast<uint64_t>(g_burn.base);
    if (g_burn.jitter >= 1) us += static_cast<uint64_t>(std::rand() % g_burn.jitter);
    if (g_burn.period >= 1 && std::rand() % g_burn.period == 0 && g_burn.spike > 0)
        us += static_cast<uint64_t>(g_burn.spike);
    burn_until(platform::monotonic_us() + us);
}

// A switch whose value is "set and not exactly 0".
bool set_and_not_zero(const char* v) { return v && !(v[0] == '0' && v[1] == '\0'); }

}  // namespace

// The host's time-stamp counter (d3d_host_tsc) is the cheapest monotonic
// counter: the hooks read it twice per outermost call of the title thread,
// inline, without a call through a pointer unless a test installed a clock.
// The ratio and the compensation both use it, so its frequency never matters.
namespace detail {
uint64_t (*host_clock_for_tests)() = nullptr;
int cpu_load_untouched = -1;
}  // namespace detail

D3dTimingServices& d3d_timing_services() { return g_services; }

double d3d_clock_ratio = 0.0;
D3dClockBase d3d_clock_base;
int32_t GameOptionValues[10] = {};

void d3d_timing_set_clocks(uint64_t (*host)(), uint64_t (*guest)()) {
    detail::host_clock_for_tests = host;
    g_guest_clock = guest ? guest : recomp_rdtsc;
}

bool d3d_cpu_load_untouched() {
    if (detail::cpu_load_untouched < 0)
        detail::cpu_load_untouched = platform::env_number("VLK_CPU_LOAD", 0, INT64_MIN, INT64_MAX) != 0 ? 1 : 0;
    return detail::cpu_load_untouched != 0;
}

void d3d_swap_bookkeeping() {
    // 1. The game's CPU-load figure: the renderer's work must not lower the
    // game's detail.
    if (!d3d_cpu_load_untouched()) {
        const float load = ldf(gm::kCpuFrameTime);
        if (load > kCpuLoadCap) stf(gm::kCpuFrameTime, kCpuLoadCap);
    }
    // 2. The runtime's per-frame tick.
    if (g_services.tick_cheats) g_services.tick_cheats();
    // 3. The clock ratio: the average since the first Swap, the base never moves.
    const uint64_t h = d3d_host_tsc();
    const uint64_t g = g_guest_clock();
    if (!d3d_clock_base.set) {
        d3d_clock_base = {h, g, true};
    } else {
        const uint64_t dh = h - d3d_clock_base.host;
        const uint64_t dg = g - d3d_clock_base.guest;
        if ((dh > kRatioHostTicks || dg > kRatioGuestTicks) && dh != 0)
            d3d_clock_ratio = static_cast<double>(dg) / static_cast<double>(dh);
    }
    // 4. This thread's frame clock is the one compensated.
    d3d_hook_thread.title_thread = true;
    // 5. Load samples.
    if (g_services.load_sample_thread) g_services.load_sample_thread(0);
    if (g_services.load_report) g_services.load_report();
    // 6. The test load generator.
    swap_burn();
}

void d3d_kickoff_size_step() {
    int64_t k = 0;
    if (platform::env_get("VLK_D3D_KICKOFF_KB")) {
        k = platform::env_number("VLK_D3D_KICKOFF_KB", 0, INT32_MIN, INT32_MAX);
    } else if (d3d_renderer_enabled == 1) {
        bool recording;
        if (const char* t = platform::env_get("VLK_D3D_THREAD")) {
            recording = set_and_not_zero(t);
        } else {
            const char* interp = platform::env_get("VLK_INTERP");
            const bool interp_on =
                interp ? set_and_not_zero(interp) : settings_get(SettingsOption::FrameInterpolation) != 0;
            recording = settings_get(SettingsOption::RenderThread) != 0 || interp_on;
        }
        k = recording ? 256 : 0;
    }
    if (k < 4 || k > 512) return;
    if (!xbox_IsMappedRange(xd::kD3dKickOffSize, 8)) return;
    const uint32_t bytes = static_cast<uint32_t>(k) * 1024;
    const uint32_t old = ld32(xd::kD3dKickOffSize);
    const uint32_t push_size = ld32(xd::kD3dPushBufferSize);
    if (old >= bytes || push_size < static_cast<uint32_t>(k) * 4096) return;
    std::fprintf(stderr, "[D3D] kick-off every %u KB (the title's %u)\n", static_cast<unsigned>(k), old / 1024);
    st32(xd::kD3dKickOffSize, bytes);
}

void FlushWriteCombine() {
    GUEST_ENTRY(kFlushWriteCombineAddress);
    GuestContext& c = ctx();
    c.eax = ld32(xd::kD3dDevice);
    c.eax = xbox_IsMappedRange(c.eax + kDeviceRegisterBase, 4) ? ld32(c.eax + kDeviceRegisterBase) : 0;
    if (g_wc_flush_off < 0) g_wc_flush_off = starts_with(platform::env_get("VLK_WC_FLUSH"), '0') ? 1 : 0;
    if (!g_wc_flush_off) {
        const uint32_t reg = c.eax + kFlushRegister;
        // Only the GPU model clears the busy bit: without it (plain memory
        // behind the aperture) the poll would never end, so nothing is done.
        if (reg >= kNv2aApertureFirst && reg <= kNv2aApertureLast && MmioDevices::nv2a_enabled()) {
            c.ecx = mmio_ld32(reg) | kFlushBusy;
            mmio_st32(reg, c.ecx);
            while (mmio_ld32(reg) & kFlushBusy) recomp_spin_tick(kFlushWriteCombineLoop);
        } else if (!g_wc_flush_told) {
            g_wc_flush_told = true;
            std::fprintf(stderr, "[D3D] write-combine flush: no GPU model serves register %08X; skipped\n", reg);
        }
    }
    ret(c);
}

bool d3d_block_on_time_gpu_wait(uint32_t device, uint32_t time) {
    if (g_gpu_wait_on < 0) g_gpu_wait_on = starts_with(platform::env_get("VLK_GPU_WAIT"), '1') ? 1 : 0;
    if (!g_gpu_wait_on) return false;
    if (!g_services.gpu_model_running || !g_services.gpu_model_running()) return false;
    if (!d3d_guest_span(device + kDeviceCurrentTime, 8, "D3D_BlockOnTime device")) return false;
    const uint32_t now = ld32(device + kDeviceCurrentTime);
    const uint32_t word = ld32(device + kDeviceGpuTimePointer);
    const uint32_t slack = now - time;
    if (word == kNv2aReferenceCounter) {
        if (!g_services.gpu_wait_reference) return false;
        g_services.gpu_wait_reference(now, slack);
        return true;
    }
    if (!g_services.gpu_wait || !d3d_guest_span(word, 4, "D3D_BlockOnTime time word")) return false;
    g_services.gpu_wait(reinterpret_cast<const uint32_t*>(host_ptr(word)), now, slack);
    return true;
}

int32_t patch_get_game_option(int32_t index) {
    return index >= 0 && index < 10 ? GameOptionValues[index] : 0;
}

void d3d_timing_reset_for_tests() {
    detail::cpu_load_untouched = g_wc_flush_off = g_gpu_wait_on = -1;
    g_wc_flush_told = false;
    g_burn = SwapBurn{};
    d3d_clock_ratio = 0.0;
    d3d_clock_base = D3dClockBase{};
    detail::host_clock_for_tests = nullptr;
    g_guest_clock = recomp_rdtsc;
}

}  // namespace d3d
