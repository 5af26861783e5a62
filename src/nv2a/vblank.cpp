#include "nv2a/vblank.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/settings.h"
#include "nv2a/device.h"
#include "nv2a/gpu_start.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "platform/time.h"

std::atomic<uint32_t> nv2a_menu_active{0};

namespace {

// --- Pace statistics ---

struct MaxSum {
    std::atomic<uint64_t> count{0}, sum{0}, max{0};
    void add(uint64_t v) {
        count.fetch_add(1, std::memory_order_relaxed);
        sum.fetch_add(v, std::memory_order_relaxed);
        uint64_t m = max.load(std::memory_order_relaxed);
        while (v > m && !max.compare_exchange_weak(m, v, std::memory_order_relaxed)) {
        }
    }
    void reset() {
        count.store(0, std::memory_order_relaxed);
        sum.store(0, std::memory_order_relaxed);
        max.store(0, std::memory_order_relaxed);
    }
    double avg_ms() const {
        const uint64_t n = count.load(std::memory_order_relaxed);
        return n ? double(sum.load(std::memory_order_relaxed)) / double(n) / 1000.0 : 0.0;
    }
    double max_ms() const { return double(max.load(std::memory_order_relaxed)) / 1000.0; }
};

struct PaceStats {
    std::atomic<uint64_t> buckets[8] = {};
    MaxSum lateness, flip_stalls, releases, software;
    std::atomic<uint64_t> software_start{0};
    std::atomic<uint64_t> naps{0}, nap_us{0};
    std::atomic<uint64_t> release_reference{0};
};
PaceStats g_pace;

std::atomic<uint64_t> g_last_vblank_us{0};
std::atomic<uint64_t> g_vblanks{0};
std::atomic<uint64_t> g_wakes{0};
std::atomic<bool> g_stop{false};
std::atomic<platform::Thread*> g_thread{nullptr};

uint64_t now_us() { return platform::monotonic_us(); }

}  // namespace

bool nv2a_pace_enabled() {
    static const bool on = platform::env_get("NV2A_PACE_LOG") != nullptr;
    return on;
}

void nv2a_pace_wait_add(int bucket, uint64_t microseconds) {
    if (bucket < 0 || bucket > 7) return;
    g_pace.buckets[bucket].fetch_add(microseconds, std::memory_order_relaxed);
}

void nv2a_pace_nop_mark(int flag) {
    if (!nv2a_pace_enabled()) return;
    if (flag) {
        g_pace.software_start.store(now_us(), std::memory_order_relaxed);
        return;
    }
    const uint64_t start = g_pace.software_start.exchange(0, std::memory_order_relaxed);
    if (start) g_pace.software.add(now_us() - start);
}

void nv2a_pace_release() {
    if (!nv2a_pace_enabled()) return;
    const uint64_t reference = g_pace.release_reference.load(std::memory_order_relaxed);
    if (reference) g_pace.releases.add(now_us() - reference);
}

void nv2a_pace_flip_stall(uint64_t microseconds) {
    if (nv2a_pace_enabled()) g_pace.flip_stalls.add(microseconds);
}

void nv2a_pace_nap(uint64_t microseconds) {
    if (!nv2a_pace_enabled()) return;
    g_pace.naps.fetch_add(1, std::memory_order_relaxed);
    g_pace.nap_us.fetch_add(microseconds, std::memory_order_relaxed);
}

void nv2a_pace_report() {
    PaceStats& p = g_pace;
    std::fprintf(stderr,
                 "[PACE] vblank late avg %.2f max %.2f ms; release %d, avg %.2f max %.2f ms after it; flip stalls %d, "
                 "avg %.2f max %.2f ms; guest naps %d, %.0f ms; software methods %d, waited avg %.3f max %.2f ms, "
                 "%.0f ms in all\n",
                 p.lateness.avg_ms(), p.lateness.max_ms(), int(p.releases.count.load()), p.releases.avg_ms(),
                 p.releases.max_ms(), int(p.flip_stalls.count.load()), p.flip_stalls.avg_ms(), p.flip_stalls.max_ms(),
                 int(p.naps.load()), double(p.nap_us.load()) / 1000.0, int(p.software.count.load()),
                 p.software.avg_ms(), p.software.max_ms(), double(p.software.sum.load()) / 1000.0);
    auto ms = [&](int b) { return double(p.buckets[b].load(std::memory_order_relaxed)) / 1000.0; };
    std::fprintf(stderr,
                 "[PACE] PFIFO idle: no commands %.0f, no access %.0f, software method %.0f, flip %.0f, present due "
                 "%.0f, halted %.0f, at the gate %.0f, other %.0f ms\n",
                 ms(0), ms(1), ms(2), ms(3), ms(5), ms(6), ms(7), ms(4));
    for (auto& b : p.buckets) b.store(0, std::memory_order_relaxed);
    p.lateness.reset();
    p.flip_stalls.reset();
    p.releases.reset();
    p.software.reset();
    p.naps.store(0, std::memory_order_relaxed);
    p.nap_us.store(0, std::memory_order_relaxed);
}

uint64_t nv2a_last_vblank_us() { return g_last_vblank_us.load(std::memory_order_acquire); }

uint32_t nv2a_vblank_period_ns(double refresh_hz) {
    if (!(refresh_hz > 0.0)) refresh_hz = 60.0;
    return uint32_t(1e9 / refresh_hz);
}

bool nv2a_vblank_follow_display(double period_ms) { return period_ms > 16.39 && period_ms < 16.95; }

uint64_t nv2a_flip_wait_limit_us() {
    const char* v = platform::env_get("NV2A_FLIP_WAIT_MS");
    if (!v || !*v) return 4000;
    // Out-of-range values are clamped rather than refused: 100 means "as long
    // as allowed".
    const int64_t ms = platform::env_number("NV2A_FLIP_WAIT_MS", 4, INT32_MIN, INT32_MAX);
    return uint64_t(std::clamp<int64_t>(ms, 0, 40)) * 1000;
}

bool nv2a_dump_scanout(const NV2ADevice* dev, const char* path) {
    const uint32_t width = dev->display_width, height = dev->display_height, pitch = dev->display_pitch;
    // CRTC 0x28 holds the scan-out depth the display mode set: 2 for 16-bit
    // pixels, 3 for 32-bit ones. Before any mode the start-up picture is 32-bit.
    const uint32_t depth = dev->vga.crtc[0x28] & 3u;
    const uint32_t bytes_per_pixel = depth == 2 ? 2 : 4;
    const uint64_t ram = std::min<uint64_t>(dev->ram.size, nv2a::kRamSize);
    const uint64_t start = dev->pcrtc_start & 0x07FFFFFFu;
    const uint64_t row_bytes = uint64_t(width) * bytes_per_pixel;
    if (!dev->ram_base || width == 0 || height == 0 || start + row_bytes > ram) return false;
    // Rows that would run past the end of RAM are left out of the picture.
    uint64_t rows = height;
    if (pitch > 0) rows = std::min<uint64_t>(rows, (ram - start - row_bytes) / pitch + 1);
    else rows = 1;

    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%u %u\n255\n", width, unsigned(rows));
    std::vector<uint8_t> line(size_t(width) * 3);
    for (uint64_t y = 0; y < rows; ++y) {
        const uint8_t* src = dev->ram_base + start + y * pitch;
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* out = &line[size_t(x) * 3];
            if (bytes_per_pixel == 4) {
                out[0] = src[x * 4 + 2];
                out[1] = src[x * 4 + 1];
                out[2] = src[x * 4 + 0];
            } else {  // R5G6B5
                const uint32_t p = uint32_t(src[x * 2]) | uint32_t(src[x * 2 + 1]) << 8;
                out[0] = uint8_t(((p >> 11) & 31u) * 255u / 31u);
                out[1] = uint8_t(((p >> 5) & 63u) * 255u / 63u);
                out[2] = uint8_t((p & 31u) * 255u / 31u);
            }
        }
        std::fwrite(line.data(), 1, line.size(), f);
    }
    const bool ok = std::fclose(f) == 0;
    return ok;
}

namespace {

void print_statistics(NV2ADevice* dev) {
    const uint32_t* r = dev->pfifo.regs;
    const KelvinContext& k = dev->kelvin;
    std::fprintf(stderr,
                 "[NV2A] %lu flips, scanout 0x%08llX, presents %lu (%lu without a picture), get/put %08X/%08X\n",
                 static_cast<unsigned long>(k.flip_count), static_cast<unsigned long long>(dev->pcrtc_start), 0ul, 0ul,
                 r[pfifo::kDmaGet], r[pfifo::kDmaPut]);
    std::fprintf(stderr,
                 "       wait nop %d flip %d ctx %d; intr pmc %08X/%08X pgraph %08X/%08X pfifo %08X/%08X pcrtc "
                 "%08X/%08X\n",
                 k.waiting_for_nop, k.waiting_for_flip, k.waiting_for_context_switch, dev->pmc_intr, dev->pmc_intr_en,
                 k.pgraph_intr, k.pgraph_intr_en, dev->pfifo_intr, dev->pfifo_intr_en, dev->pcrtc_intr,
                 dev->pcrtc_intr_en);
    // The frame time from the flip profile; the per-frame method counters
    // join this line once the method handlers keep them.
    const Nv2aFlipProfile flips = nv2a_profile_flips();
    std::fprintf(stderr, "       last frame %d ms:\n", flips.flips_per_second ? int(1000 / flips.flips_per_second) : 0);
    std::fprintf(stderr, "       pgraph fifo %08X; push0 %08X dma_push %08X dma_state %08X pull0 %08X\n",
                 k.pgraph_regs[0x720], r[pfifo::kPushAccess], r[pfifo::kDmaPush], r[pfifo::kDmaState],
                 r[pfifo::kPullAccess]);
}

// Sleeps towards the deadline, then spins its last stretch: a woken thread
// can start a good fraction of a millisecond late on a busy host, a spinning
// one cannot be that late for a wake-up.
constexpr uint64_t kSpinTailNs = 300'000;
void sleep_until_ns(uint64_t next) {
    for (uint64_t now = platform::monotonic_ns(); now + kSpinTailNs < next; now = platform::monotonic_ns())
        platform::sleep_us((next - kSpinTailNs - now + 999) / 1000);
    while (platform::monotonic_ns() < next) platform::cpu_relax();
}

uint32_t vblank_thread_main(void* arg) {
    nv2a_vblank_thread(arg);
    return 0;
}

}  // namespace

void nv2a_vblank_thread(void*) {
    const uint64_t period = nv2a_vblank_period_ns(nv2a_refresh_hz);
    uint64_t next = platform::monotonic_ns();
    uint64_t count = 0;
    uint32_t dump_number = 0;
    bool sync_logged = false;
    const uint64_t report_every = std::max<uint64_t>(1, uint64_t(std::floor(nv2a_refresh_hz * 5)));

    while (!g_stop.load(std::memory_order_acquire)) {
        // Following the display's own vertical blank needs a query of the
        // monitor's blanking that this host does not offer: the timer stays.
        if (!sync_logged && platform::env_get("VLK_VBLANK_SYNC") && nv2a_vblank_vsync()) {
            std::fprintf(stderr, "[NV2A] display refresh: the game's frames keep the 60 Hz timer\n");
            sync_logged = true;
        }
        next += period;
        sleep_until_ns(next);
        const uint64_t now = platform::monotonic_ns();
        if (now - next > 100'000'000) next = now;  // far behind: re-base rather than catch up
        if (g_stop.load(std::memory_order_acquire)) break;

        NV2ADevice* dev = nv2a_device_ptr.load(std::memory_order_acquire);
        // While the runtime menu is up the game stands still: no vertical blank.
        if (!dev || nv2a_menu_active.load(std::memory_order_acquire)) continue;

        const uint64_t vblank_us = now / 1000;
        g_last_vblank_us.store(vblank_us, std::memory_order_release);
        if (nv2a_pace_enabled()) {
            g_pace.lateness.add((now - std::min(now, next)) / 1000);
            g_pace.release_reference.store(vblank_us, std::memory_order_relaxed);
            if (++count % 120 == 0) nv2a_pace_report();
        } else {
            ++count;
        }

        if (count % report_every == 0) {
            if (const char* prefix = platform::env_get("NV2A_DUMP_SCANOUT")) {
                char path[4096];
                std::snprintf(path, sizeof path, "%s%03u.ppm", prefix, dump_number++);
                nv2a_dump_scanout(dev, path);
            }
            if (nv2a_config.statistics) print_statistics(dev);
        }

        const uint32_t flips_before = dev->pcrtc_start_writes.load(std::memory_order_acquire);
        nv2a_lock_device();
        dev->pcrtc_intr |= 1u;
        dev->pcrtc_raster = 0;
        nv2a_update_irq(dev);
        nv2a_unlock_device();
        g_vblanks.fetch_add(1, std::memory_order_release);

        if (nv2a_config.null_renderer) continue;

        // Give the game's interrupt handler a moment to flip.
        const uint64_t limit = nv2a_flip_wait_limit_us();
        const uint64_t wait_start = platform::monotonic_us();
        while (dev->pcrtc_start_writes.load(std::memory_order_acquire) == flips_before &&
               platform::monotonic_us() - wait_start < limit)
            platform::sleep_us(100);

        {
            std::lock_guard<std::mutex> lock(dev->pfifo.lock);
            dev->kelvin.display_update.requested.store(1, std::memory_order_release);
            nv2a_pfifo_kick(dev);
        }
        g_wakes.fetch_add(1, std::memory_order_release);
    }
}

void nv2a_vblank_start() {
    if (g_thread.load(std::memory_order_acquire)) return;  // one clock per run
    g_stop.store(false, std::memory_order_release);
    g_thread.store(nv2a_start_thread("nv2a.vblank", vblank_thread_main, nullptr, true));
}

void nv2a_vblank_stop() {
    platform::Thread* t = g_thread.exchange(nullptr);
    if (!t) return;
    g_stop.store(true, std::memory_order_release);
    platform::thread_join(t, platform::kThreadInfinite);
    platform::thread_release(t);
}

uint64_t nv2a_vblank_count() { return g_vblanks.load(std::memory_order_acquire); }
uint64_t nv2a_vblank_wakes() { return g_wakes.load(std::memory_order_acquire); }

namespace {
std::atomic<int (*)()> g_vsync_query{nullptr};
}

void nv2a_vblank_set_vsync_query(int (*query)()) { g_vsync_query.store(query, std::memory_order_release); }

int nv2a_vblank_vsync() {
    int (*q)() = g_vsync_query.load(std::memory_order_acquire);
    return q ? q() : settings_get(SettingsOption::Vsync);
}
