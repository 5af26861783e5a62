#include "nv2a/gpu_start.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/memory_layout.h"
#include "kernel/hardware_exports.h"
#include "kernel/host_write.h"
#include "kernel/interrupts.h"
#include "nv2a/device.h"
#include "nv2a/dirty.h"
#include "nv2a/headless.h"
#include "nv2a/register_trap.h"
#include "nv2a/renderer.h"
#include "nv2a/vblank.h"
#include "platform/env.h"
#include "platform/thread.h"

Nv2aConfig nv2a_config;
double nv2a_refresh_hz = 60.0;
int32_t nv2a_scale = 1;
uint8_t nv2a_vk_validation = 0;

namespace {

constexpr uint32_t kGuestRamWindow = 0x80000000;
constexpr uint32_t kGuestTiledAlias = 0xF0000000;
constexpr size_t kDeviceThreadStack = 0x2000000;  // 32 MB

std::atomic<bool> g_started{false};

void irq_line3(int32_t level) { kernel_raise_irq(3, level); }

void display_mode_forwarder(uint32_t mode, uint32_t format, uint32_t pitch, uint32_t frame_buffer) {
    nv2a_set_display_mode(mode, format, pitch, frame_buffer);
}

struct ThreadStart {
    Nv2aThreadFn fn;
    void* arg;
    char name[64];
};

uint32_t thread_entry(void* p) {
    ThreadStart* start = static_cast<ThreadStart*>(p);
    const Nv2aThreadFn fn = start->fn;
    void* arg = start->arg;
    platform::thread_set_name(start->name);
    delete start;
    return fn(arg);
}

}  // namespace

platform::Thread* nv2a_start_thread(const char* name, Nv2aThreadFn fn, void* arg, bool keep) {
    ThreadStart* start = new ThreadStart{fn, arg, {}};
    std::snprintf(start->name, sizeof start->name, "%s", name);
    platform::Thread* t = platform::thread_create(thread_entry, start, kDeviceThreadStack, false);
    if (!t) {
        std::fprintf(stderr, "nv2a: cannot start thread %s\n", name);
        std::abort();
    }
    if (keep) return t;
    platform::thread_release(t);
    return nullptr;
}

int nv2a_device_init(const Nv2aConfig& config) {
    nv2a_config = config;
    nv2a_vk_validation = config.vk_validation;
    nv2a_scale = std::max(config.scale, 1);
    nv2a_configured_renderer = config.null_renderer ? kRendererNull : kRendererVulkan;
    if (config.refresh_hz > 0) nv2a_refresh_hz = config.refresh_hz;
    if (const char* v = platform::env_get("NV2A_REFRESH_HZ")) {
        char* end = nullptr;
        const double hz = std::strtod(v, &end);
        if (end != v && *end == '\0' && hz >= 10.0) nv2a_refresh_hz = hz;
    }

    NV2ADevice* dev = &nv2a_device;
    Nv2aDeviceSetup setup;
    setup.ram = config.ram;
    setup.ram_size = config.ram_size;
    setup.ramin = config.pramin;
    setup.irq = config.irq;
    setup.clock = config.clock;
    nv2a_device_reset(dev, setup);
    nv2a_ptimer_start(dev);

    // PGRAPH start-up.
    KelvinContext& k = dev->kelvin;
    k.device = dev;
    k.flip_count = 0;
    if (!kelvin_alloc_inline_buffers(&k)) std::fprintf(stderr, "nv2a: out of memory for the inline vertex buffers\n");
    kelvin_set_reg(&k, 0x1958, k.pgraph_regs[0x1958] | 0x80u);
    pgraph_dirty_clear(&k);
    nv2a_device_ptr.store(dev, std::memory_order_release);

    nv2a_pfifo_start(dev);
    nv2a_vblank_start();
    return 0;
}

void nv2a_device_shutdown() {
    NV2ADevice* dev = &nv2a_device;
    nv2a_vblank_stop();
    nv2a_pfifo_stop(dev);
    nv2a_timer_del(&dev->ptimer_alarm_timer);
    nv2a_timer_unlink(&dev->ptimer_alarm_timer);
    nv2a_device_ptr.store(nullptr, std::memory_order_release);
}

int nv2a_gpu_start(const GpuStartConfig& start) {
    // A second start would clear and re-trap an aperture that already serves
    // the game; the model that runs stays as it is.
    if (g_started.load(std::memory_order_acquire)) {
        std::fprintf(stderr, "[NV2A] the GPU model is already running\n");
        return 0;
    }
    uint8_t* base = xbox_GuestBase();
    const XboxMemoryLayout& layout = xbox_Layout();
    uint8_t* aperture = base && layout.contiguous ? xbox_TakeNv2aAperture() : nullptr;
    if (!base || !aperture) {
        std::fprintf(stderr, "[NV2A] memory layout not ready\n");
        return -1;
    }

    Nv2aConfig config;
    config.ram = base + kGuestRamWindow;
    config.ram_size = nv2a::kRamSize;
    config.pramin = aperture + nv2a::kPraminOffset;
    config.irq = irq_line3;
    config.scale =
        start.scale != 0 ? start.scale : int32_t(platform::env_number("NV2A_SCALE", 1, INT32_MIN, INT32_MAX));
    config.refresh_hz = start.refresh_hz;
    config.vk_validation = platform::env_number("NV2A_VK_VALIDATION", 0, INT32_MIN, INT32_MAX) != 0;
    config.null_renderer = start.null_renderer;
    config.statistics = platform::env_number("NV2A_STATS", 0, INT32_MIN, INT32_MAX) != 0;

    std::memset(aperture, 0, nv2a::kApertureSize);
    if (!nv2a_register_trap_install(aperture)) return -1;

    nv2a_dirty_init(base + kGuestRamWindow, nv2a::kRamSize, layout.tiled ? base + kGuestTiledAlias : nullptr,
                    layout.tiled ? nv2a::kRamSize : 0);
    kernel_set_host_write_hook(nv2a_dirty_before_host_write);
    kernel_set_display_mode_handler(display_mode_forwarder);

    if (nv2a_device_init(config) != 0) return -1;
    g_started.store(true, std::memory_order_release);
    std::fprintf(stderr, "[NV2A] GPU model started with the Vulkan renderer, scale %dx\n", nv2a_scale);
    return 0;
}

bool nv2a_gpu_started() { return g_started.load(std::memory_order_acquire); }

void nv2a_gpu_stop() {
    if (!g_started.exchange(false)) return;
    nv2a_device_shutdown();
    kernel_set_display_mode_handler(nullptr);
    nv2a_dirty_shutdown();
    nv2a_register_trap_remove();
}

size_t nv2a_format_status(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    NV2ADevice* dev = nv2a_device_ptr.load(std::memory_order_acquire);
    if (!dev) {
        buffer[0] = '\0';
        return 0;
    }
    const uint32_t* r = dev->pfifo.regs;
    const KelvinContext& k = dev->kelvin;
    const int n = std::snprintf(
        buffer, size,
        "[NV2A] put %08X get %08X dma_push %08X dma_state %08X push0 %X pull0 %X halt %d kick %d | waiting flip %d "
        "nop %d ctx %d surface %08X | intr pending/enabled pmc %X/%X pfifo %X/%X pgraph %X/%X pcrtc %X/%X",
        r[pfifo::kDmaPut], r[pfifo::kDmaGet], r[pfifo::kDmaPush], r[pfifo::kDmaState], r[pfifo::kPushAccess],
        r[pfifo::kPullAccess], dev->pfifo.halt, dev->pfifo.kick, k.waiting_for_flip, k.waiting_for_nop,
        k.waiting_for_context_switch, k.pgraph_regs[0x710], dev->pmc_intr, dev->pmc_intr_en, dev->pfifo_intr,
        dev->pfifo_intr_en, k.pgraph_intr, k.pgraph_intr_en, dev->pcrtc_intr, dev->pcrtc_intr_en);
    if (n < 0) return 0;
    return std::min(size_t(n), size - 1);
}

// --- Error records ---

RendererError* nv2a_error_fatal = nullptr;
RendererError* nv2a_error_abort = nullptr;

namespace {

// The formatted text in a malloc'd buffer (never null).
char* format_message(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    const size_t size = n > 0 ? size_t(n) + 1 : 1;
    char* text = static_cast<char*>(std::malloc(size));
    if (!text) {
        std::fprintf(stderr, "nv2a: out of memory for an error message\n");
        std::abort();
    }
    if (n > 0) std::vsnprintf(text, size, format, args);
    else text[0] = '\0';
    return text;
}

}  // namespace

void nv2a_error_set(RendererError** out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* message = format_message(format, args);
    va_end(args);
    if (!out || out == &nv2a_error_fatal || out == &nv2a_error_abort) {
        std::fprintf(stderr, "nv2a: fatal: %s\n", message);
        std::abort();
    }
    RendererError* error = static_cast<RendererError*>(std::malloc(sizeof(RendererError)));
    if (!error) {
        std::fprintf(stderr, "nv2a: fatal: %s\n", message);
        std::abort();
    }
    error->message = message;
    *out = error;
}

void nv2a_error_prepend(RendererError** out, const char* format, ...) {
    if (!out || !*out) return;
    va_list args;
    va_start(args, format);
    char* prefix = format_message(format, args);
    va_end(args);
    RendererError* error = *out;
    const char* old = error->message ? error->message : "";
    const size_t a = std::strlen(prefix), b = std::strlen(old);
    char* joined = static_cast<char*>(std::malloc(a + b + 1));
    if (!joined) {
        std::free(prefix);
        return;  // the record keeps its message
    }
    std::memcpy(joined, prefix, a);
    std::memcpy(joined + a, old, b + 1);
    std::free(prefix);
    std::free(error->message);
    error->message = joined;
}
