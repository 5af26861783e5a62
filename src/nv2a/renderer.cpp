#include "nv2a/renderer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/fatal.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "nv2a/device.h"
#include "platform/env.h"

uint32_t nv2a_configured_renderer = kRendererVulkan;

namespace {

std::atomic<const RendererOps*> g_table[kRendererSlots];
std::atomic<bool> g_registered{false};

}  // namespace

void nv2a_error_free(RendererError* error) {
    if (!error) return;
    std::free(error->message);
    std::free(error);
}

void renderer_register(const RendererOps* ops) {
    if (!ops || ops->id >= kRendererSlots) {
        std::fprintf(stderr, "nv2a: renderer id %u is outside the registry\n", ops ? ops->id : 0u);
        return;
    }
    g_table[ops->id].store(ops);
}

const RendererOps* renderer_lookup(uint32_t id) { return id < kRendererSlots ? g_table[id].load() : nullptr; }

void nv2a_register_renderers() {
    if (g_registered.exchange(true)) return;
    renderer_register(&nv2a_null_renderer);
}

void renderer_registry_reset() {
    for (auto& slot : g_table) slot.store(nullptr);
    g_registered.store(false);
}

bool renderer_try_init(KelvinContext* kelvin) {
    const RendererOps* ops = renderer_lookup(nv2a_configured_renderer);
    kelvin->renderer = ops;
    if (!ops) {
        std::fprintf(stderr, "nv2a error: %s\n", "Configured renderer not available");
        return false;
    }
    if (!ops->init) return true;
    RendererError* error = nullptr;
    ops->init(kelvin->device, &error);
    if (error) {
        std::fprintf(stderr, "nv2a error: %s\n", error->message ? error->message : "");
        nv2a_error_free(error);
        return false;
    }
    return true;
}

void renderer_select(KelvinContext* kelvin) {
    nv2a_register_renderers();
    if (renderer_try_init(kelvin)) return;
    uint32_t fallback = kRendererVulkan;
    if (!renderer_lookup(kRendererVulkan)) {
        std::fprintf(stderr, "Warning: No available renderer\n");
        fallback = kRendererNull;
    }
    if (fallback != nv2a_configured_renderer) {
        nv2a_configured_renderer = fallback;
        if (renderer_try_init(kelvin)) {
            char line[128];
            std::snprintf(line, sizeof line, "Switched to default renderer: %s", kelvin->renderer->name);
            std::fprintf(stderr, "nv2a: %s\n", line);
            return;
        }
    }
    std::fprintf(stderr, "Fatal error: cannot initialize renderer\n");
    ui_fatal_missing_vulkan13("No Vulkan device could be used.");
}

// --- Reports ---

namespace {
std::atomic<uint32_t> g_reports_dropped{0};

void drop_report(uint32_t offset, uint64_t address, uint32_t limit) {
    const uint32_t n = g_reports_dropped.fetch_add(1) + 1;
    // The first few, then one line per 1024: a broken report object must not
    // flood the log at the game's frame rate.
    if (n <= 8 || n % 1024 == 0)
        std::fprintf(stderr, "nv2a: report at offset 0x%06X (address 0x%llX, limit 0x%X) dropped (%u so far)\n",
                     offset, static_cast<unsigned long long>(address), limit, n);
}
}  // namespace

void pgraph_write_report(NV2ADevice* dev, uint32_t offset, uint32_t value) {
    constexpr uint64_t kReportBytes = 16;
    constexpr uint64_t kReportMark = 0x0011223344556677ull;
    offset &= 0xFFFFFF;
    const Nv2aDmaObject object = nv2a_dma_load(dev, uint32_t(dev->kelvin.dma_report));
    const uint64_t address = uint64_t(object.address) + offset;
    // The limit is the object's last byte; the RAM is the GPU's 128 MB seen
    // through the contiguous window.
    if (uint64_t(offset) + kReportBytes - 1 > object.limit || address + kReportBytes > dev->ram.size ||
        !dev->ram_base || !xbox_IsMappedRange(uint32_t(0x80000000u + address), kReportBytes)) {
        drop_report(offset, address, object.limit);
        return;
    }
    uint8_t* p = dev->ram_base + address;
    const uint32_t zero = 0;
    std::memcpy(p, &kReportMark, 8);
    std::memcpy(p + 8, &value, 4);
    std::memcpy(p + 12, &zero, 4);
}

uint32_t pgraph_reports_dropped() { return g_reports_dropped.load(); }

// --- GPU wait ---

namespace {

std::mutex g_wait_lock;
std::condition_variable g_wait_cond;
std::atomic<int32_t> g_waiters{0};
std::atomic<int> g_release_mode{-1};

// Signed distance: a counter already past its target has arrived.
bool reached(const uint32_t* counter, uint32_t target, uint32_t slack) {
    const int32_t remaining = int32_t(target - __atomic_load_n(counter, __ATOMIC_ACQUIRE));
    return int64_t(remaining) <= int64_t(slack);
}

bool release_mode() {
    int mode = g_release_mode.load(std::memory_order_relaxed);
    if (mode < 0) {
        const char* v = platform::env_get("VLK_GPU_WAIT_RELEASE");
        mode = v && v[0] == '1' ? 1 : 0;
        g_release_mode.store(mode, std::memory_order_relaxed);
    }
    return mode == 1;
}

}  // namespace

void nv2a_gpu_wait(const uint32_t* counter, uint32_t target, uint32_t slack) {
    if (reached(counter, target, slack)) return;
    const bool release = release_mode();
    if (release) guest::vcpu_release();
    std::unique_lock<std::mutex> lock(g_wait_lock);
    g_waiters.fetch_add(1);
    while (!reached(counter, target, slack)) {
        g_wait_cond.wait_for(lock, std::chrono::milliseconds(1));
        if (!release && !reached(counter, target, slack)) {
            // Let other guest threads run (the one that moves the counter may
            // be among them) before the next check.
            lock.unlock();
            guest::vcpu_yield();
            lock.lock();
        }
    }
    g_waiters.fetch_sub(1);
    lock.unlock();
    if (release) guest::vcpu_reacquire();
}

void nv2a_gpu_wait_reference(uint32_t target, uint32_t slack) {
    NV2ADevice* dev = nv2a_device_ptr.load();
    // Without a running model nothing would ever move DMA get.
    if (!dev) return;
    nv2a_gpu_wait(&dev->pfifo.regs[pfifo::kDmaGet], target, slack);
}

void nv2a_gpu_waiters_wake() {
    if (g_waiters.load() <= 0) return;
    std::lock_guard<std::mutex> lock(g_wait_lock);
    g_wait_cond.notify_all();
}

int32_t nv2a_gpu_waiters() { return g_waiters.load(); }
