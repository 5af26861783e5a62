// The device record, its start state, the register access paths, the
// interrupt aggregation, the device lock and the device timer list.
#include "nv2a/device.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "guest/vcpu.h"
#include "platform/time.h"

NV2ADevice nv2a_device;
std::atomic<NV2ADevice*> nv2a_device_ptr{nullptr};
std::mutex nv2a_big_lock;

namespace {

// Whether this thread holds nv2a_big_lock through the model (method handlers
// on the pusher thread ask before raising an interrupt).
thread_local bool t_in_device_lock = false;

void vga_offsets(const NV2ADevice* dev, uint32_t* pitch, uint32_t* start_words, uint32_t* zero) {
    *pitch = dev->display_pitch;
    *start_words = uint32_t(dev->pcrtc_start / 4);
    *zero = 0;
}

void vga_resolution(const NV2ADevice* dev, uint32_t* width, uint32_t* height) {
    *width = dev->display_width;
    *height = dev->display_height;
}

// --- The device timer list ---

struct TimerList {
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable idle;   // a callback finished
    DeviceTimer* head = nullptr;
    DeviceTimer* running = nullptr;  // the timer whose callback runs now
    bool thread_started = false;
};

TimerList& timers() {
    static TimerList* list = new TimerList;  // never destroyed: the thread outlives main
    return *list;
}

void timer_thread_body() {
    TimerList& list = timers();
    std::unique_lock<std::mutex> lock(list.mutex);
    for (;;) {
        const int64_t now = int64_t(platform::monotonic_ns());
        DeviceTimer* due = nullptr;
        int64_t earliest = -1;
        for (DeviceTimer* t = list.head; t; t = t->next) {
            const int64_t d = t->deadline_ns.load(std::memory_order_relaxed);
            if (d < 0) continue;
            if (d <= now && (!due || d < due->deadline_ns.load(std::memory_order_relaxed))) due = t;
            if (earliest < 0 || d < earliest) earliest = d;
        }
        if (due) {
            due->deadline_ns.store(-1, std::memory_order_relaxed);
            list.running = due;
            const DeviceTimerCallback callback = due->callback;
            void* argument = due->argument;
            lock.unlock();
            if (callback) {
                nv2a_lock_device();
                callback(argument);
                nv2a_unlock_device();
            }
            lock.lock();
            list.running = nullptr;
            list.idle.notify_all();
            continue;
        }
        if (earliest < 0)
            list.changed.wait(lock);
        else
            list.changed.wait_for(lock, std::chrono::nanoseconds(earliest - now));
    }
}

}  // namespace

void nv2a_timer_init(DeviceTimer* timer, DeviceTimerCallback callback, void* argument) {
    TimerList& list = timers();
    std::lock_guard<std::mutex> lock(list.mutex);
    timer->callback = callback;
    timer->argument = argument;
    timer->deadline_ns.store(-1, std::memory_order_relaxed);
    if (!timer->linked) {
        timer->next = list.head;
        list.head = timer;
        timer->linked = true;
    }
    if (!list.thread_started) {
        list.thread_started = true;
        std::thread(timer_thread_body).detach();
    }
}

void nv2a_timer_mod(DeviceTimer* timer, int64_t deadline_ns) {
    TimerList& list = timers();
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        timer->deadline_ns.store(deadline_ns < 0 ? 0 : deadline_ns, std::memory_order_relaxed);
    }
    list.changed.notify_all();
}

void nv2a_timer_del(DeviceTimer* timer) { timer->deadline_ns.store(-1, std::memory_order_relaxed); }

bool nv2a_timer_pending(const DeviceTimer* timer) { return timer->deadline_ns.load(std::memory_order_relaxed) >= 0; }

void nv2a_timer_unlink(DeviceTimer* timer) {
    TimerList& list = timers();
    std::unique_lock<std::mutex> lock(list.mutex);
    // A callback of this timer may be running without the list mutex; the
    // record must outlive it.
    list.idle.wait(lock, [&] { return list.running != timer; });
    for (DeviceTimer** p = &list.head; *p; p = &(*p)->next) {
        if (*p == timer) {
            *p = timer->next;
            break;
        }
    }
    timer->next = nullptr;
    timer->linked = false;
    timer->deadline_ns.store(-1, std::memory_order_relaxed);
}

// --- Start state ---

void nv2a_device_reset(NV2ADevice* dev, const Nv2aDeviceSetup& setup) {
    dev->irq = setup.irq;
    dev->clock = setup.clock;
    dev->pci_id = nv2a::kPciId;
    dev->pci_command = 0;
    dev->pci_class = nv2a::kPciClass;
    dev->exit_requested.store(0);
    dev->vga = VgaState{};
    dev->vga.crtc[0x39] = 0xFF;
    dev->vga.misc_output = 1;
    dev->vga.attribute[0x10] = 0x20;
    dev->display_width = 640;
    dev->display_height = 480;
    dev->display_pitch = 2560;
    dev->vga_get_offsets = vga_offsets;
    dev->vga_get_resolution = vga_resolution;
    dev->ram.host = setup.ram;
    dev->ram.size = setup.ram_size;
    dev->ram_base = setup.ram;
    dev->ramin_base = setup.ramin;
    dev->ramin = setup.ramin;
    dev->ramin_size = nv2a::kPraminSize;
    dev->pmc_intr = dev->pmc_intr_en = 0;
    dev->pfifo_intr = dev->pfifo_intr_en = 0;
    std::memset(dev->pfifo.regs, 0, sizeof dev->pfifo.regs);
    dev->pfifo.regs[pfifo::kCacheStatus] = pfifo::kCacheEmpty;
    dev->pfifo.kick = 0;
    dev->pfifo.halt = 0;
    std::memset(dev->pvideo_regs, 0, sizeof dev->pvideo_regs);
    std::memset(dev->pfb_regs, 0, sizeof dev->pfb_regs);
    dev->ptimer_intr = dev->ptimer_intr_en = 0;
    dev->ptimer_numerator = 1;
    dev->ptimer_denominator = 1;
    dev->ptimer_alarm = 0;
    dev->ptimer_offset = 0;
    nv2a_timer_del(&dev->ptimer_alarm_timer);
    dev->pcrtc_intr = dev->pcrtc_intr_en = 0;
    dev->pcrtc_start = 0;
    dev->pcrtc_raster = 0;
    dev->pcrtc_start_writes.store(0);
    dev->nvpll_coeff = nv2a::kNvpllStart;
    dev->core_clock_hz = nv2a::kCoreClockStart;
    dev->mpll_coeff = 0;
    dev->vpll_coeff = nv2a::kVpllStart;
    dev->ramdac_general = 0;
    std::memset(dev->ramdac_fp, 0, sizeof dev->ramdac_fp);
    dev->palette_index = 0;
    for (int i = 0; i < 256; ++i) std::memset(dev->palette + 3 * i, i, 3);

    KelvinContext& k = dev->kelvin;
    k.device = dev;
    k.pgraph_intr = k.pgraph_intr_en = 0;
    k.flip_count = 0;
    k.dma_report = 0;
    std::memset(k.constants, 0, sizeof k.constants);
    std::memset(k.constants_dirty, 0, sizeof k.constants_dirty);
    std::memset(k.pgraph_regs, 0, sizeof k.pgraph_regs);
    k.waiting_for_nop = k.waiting_for_flip = k.waiting_for_context_switch = 0;
    for (Nv2aHandshake* h : {&k.display_update, &k.sync}) {
        h->requested.store(0);
        std::lock_guard<std::mutex> lock(h->lock);
        h->done = 0;
    }
    k.renderer = nullptr;
    k.vk_renderer = nullptr;
    pgraph_dirty_clear(&k);
}

void nv2a_ptimer_start(NV2ADevice* dev) {
    nv2a_timer_init(&dev->ptimer_alarm_timer, nv2a_ptimer_alarm_fired, dev);
}

// --- Access paths ---

const Nv2aBlock* nv2a_find_block(uint32_t offset) {
    for (const Nv2aBlock& b : nv2a_block_table)
        if (b.size && offset >= b.offset && offset - b.offset < b.size) return &b;
    return nullptr;
}

namespace {

bool in_pramin(uint32_t offset) { return offset >= nv2a::kPraminOffset && offset < nv2a::kUserOffset; }

uint64_t pramin_read(NV2ADevice* dev, uint32_t offset, uint32_t size) {
    if (!dev->ramin_base) return 0;
    const uint8_t* p = dev->ramin_base + (offset - nv2a::kPraminOffset);
    // A 4-byte access at the last bytes would run past PRAMIN: read what is there.
    const uint32_t room = nv2a::kUserOffset - offset;
    uint32_t n = size == 1 ? 1 : size == 2 ? 2 : 4;
    if (n > room) n = room;
    uint32_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

void pramin_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t size) {
    if (!dev->ramin_base) return;
    uint8_t* p = dev->ramin_base + (offset - nv2a::kPraminOffset);
    const uint32_t room = nv2a::kUserOffset - offset;
    uint32_t n = size == 1 ? 1 : size == 2 ? 2 : 4;
    if (n > room) n = room;
    const uint32_t v = uint32_t(value);
    std::memcpy(p, &v, n);
}

}  // namespace

uint64_t nv2a_device_read(NV2ADevice* dev, uint32_t offset, uint32_t size) {
    if (offset >= nv2a::kApertureSize) return 0;
    if (in_pramin(offset)) return pramin_read(dev, offset, size);
    const Nv2aBlock* b = nv2a_find_block(offset);
    if (!b || !b->read) return 0;
    guest::vcpu_host_call_enter();
    nv2a_lock_device();
    const uint64_t v = b->read(dev, offset - b->offset, size);
    nv2a_unlock_device();
    guest::vcpu_host_call_leave();
    return v;
}

void nv2a_device_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t size) {
    if (offset >= nv2a::kApertureSize) return;
    if (in_pramin(offset)) return pramin_write(dev, offset, value, size);
    const Nv2aBlock* b = nv2a_find_block(offset);
    if (!b || !b->write) return;
    guest::vcpu_host_call_enter();
    nv2a_lock_device();
    b->write(dev, offset - b->offset, value, size);
    nv2a_unlock_device();
    guest::vcpu_host_call_leave();
}

uint64_t nv2a_reg_read(uint32_t offset, uint32_t size) { return nv2a_device_read(&nv2a_device, offset, size); }

void nv2a_reg_write(uint32_t offset, uint64_t value, uint32_t size) {
    nv2a_device_write(&nv2a_device, offset, value, size);
}

void nv2a_lock_device() {
    nv2a_big_lock.lock();
    t_in_device_lock = true;
}

void nv2a_unlock_device() {
    t_in_device_lock = false;
    nv2a_big_lock.unlock();
}

bool nv2a_in_device_lock() { return t_in_device_lock; }

void nv2a_update_irq(NV2ADevice* dev) {
    constexpr uint32_t kPfifoBit = 1u << 8, kPgraphBit = 1u << 12, kPtimerBit = 1u << 20, kPcrtcBit = 1u << 24;
    uint32_t pmc = dev->pmc_intr & ~(kPfifoBit | kPgraphBit | kPtimerBit | kPcrtcBit);
    if (dev->pfifo_intr & dev->pfifo_intr_en) pmc |= kPfifoBit;
    if (dev->kelvin.pgraph_intr & dev->kelvin.pgraph_intr_en) pmc |= kPgraphBit;
    if (dev->ptimer_intr & dev->ptimer_intr_en) pmc |= kPtimerBit;
    if (dev->pcrtc_intr & dev->pcrtc_intr_en) pmc |= kPcrtcBit;
    dev->pmc_intr = pmc;
    if (dev->irq) dev->irq(pmc == 0 ? 0 : int32_t(dev->pmc_intr_en != 0));
}

void nv2a_pfifo_kick(NV2ADevice* dev) {
    dev->pfifo.kick = 1;
    dev->pfifo.wake.notify_all();
}

// --- Display mode ---

void nv2a_set_display_mode_on(NV2ADevice* dev, uint32_t mode, uint32_t format, uint32_t pitch, uint32_t scanout) {
    const uint32_t wide = (format < 31 && ((0x40040040u >> format) & 1)) ? 1 : 0;
    uint32_t width = pitch >> (wide + 1);
    switch ((mode >> 16) & 0xFF) {
        case 1: width = 640; break;
        case 2: width = 720; break;
        case 3: width = 1280; break;
        case 4: width = 1920; break;
        default: break;
    }
    const uint32_t height = width >= 1920 ? 1080 : width >= 1280 ? 720 : (mode & 0xFE) == 2 ? 576 : 480;
    nv2a_lock_device();
    dev->display_width = width;
    dev->display_height = height;
    dev->display_pitch = pitch;
    dev->vga.crtc[0x28] = uint8_t(wide | 2);
    dev->pcrtc_start = scanout & 0x07FFFFFF;
    nv2a_unlock_device();
    std::fprintf(stderr, "nv2a: display mode 0x%08X -> %ux%u, pitch %u, scanout 0x%08X\n", mode, width, height,
                 pitch, scanout);
}

void nv2a_set_display_mode(uint32_t mode, uint32_t format, uint32_t pitch, uint32_t scanout) {
    nv2a_set_display_mode_on(&nv2a_device, mode, format, pitch, scanout);
}
