#include "nv2a/pusher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "nv2a/device.h"
#include "nv2a/dirty.h"
#include "nv2a/gpu_start.h"
#include "nv2a/kelvin_context.h"
#include "nv2a/pgraph_method.h"
#include "nv2a/renderer.h"
#include "nv2a/vblank.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "platform/time.h"

std::atomic<uint64_t> nv2a_pfifo_gate{0};
std::atomic<int64_t> present_deadline{0};
std::atomic<Nv2aGuestWaitHook> nv2a_guest_wait_hook{nullptr};

namespace {

using namespace pfifo;

constexpr uint32_t kRamBytes = 0x8000000;  // the GPU sees 128 MB of RAM
constexpr uint32_t kPgraphFifoAccess = 0x720;
constexpr uint32_t kPgraphFlipState = 0x710;
constexpr uint32_t kPgraphContextSwitch = 0x704;
constexpr uint32_t kPgraphContextControl = 0x144;
constexpr uint32_t kPgraphContextUser = 0x148;
constexpr uint32_t kPgraphIntrContextSwitch = 0x1000;
constexpr int kStepsPerLockRun = 64;
constexpr int kStepsPerFence = 64;

std::atomic<bool> g_external_presenter{false};

std::atomic<Nv2aMethodDispatch> g_dispatch{pgraph_method};

PfifoPusher& pusher(NV2ADevice* dev) { return dev->pfifo; }
KelvinContext& kelvin(NV2ADevice* dev) { return dev->kelvin; }

// PGRAPH registers are read by the pusher while another thread may store
// them under the PGRAPH lock; a plain word load is what the hardware model
// needs, made explicit so the compiler re-reads each time.
uint32_t pgraph_reg(NV2ADevice* dev, uint32_t reg) {
    return __atomic_load_n(&kelvin(dev).pgraph_regs[reg], __ATOMIC_RELAXED);
}
bool flag(const uint8_t& f) { return __atomic_load_n(&f, __ATOMIC_ACQUIRE) != 0; }

bool fifo_access_on(NV2ADevice* dev) { return (pgraph_reg(dev, kPgraphFifoAccess) & 1u) != 0; }

bool skip_enabled() {
    static const bool enabled = [] {
        const char* v = platform::env_get("NV2A_PFIFO_SKIP");
        return !(v && v[0] == '0');
    }();
    return enabled;
}

// Drawing methods the pusher may consume without dispatching while the host
// Direct3D renderer presents (inclusive ranges of method addresses).
struct Range {
    uint32_t first, last;
};
constexpr Range kSkipRanges[] = {
    {0x260, 0x28C},   {0x3C0, 0x3CC},   {0x440, 0x7BC},   {0x9D0, 0xBFC},   {0xC00, 0x13FC},
    {0x1720, 0x17BC}, {0x17E0, 0x17E8}, {0x1800, 0x1AFC}, {0x1B00, 0x1BFC}, {0x1E40, 0x1E60},
};

struct SkipTable {
    uint8_t bits[0x2000 / 4 / 8] = {};
    constexpr SkipTable() {
        for (const Range& r : kSkipRanges)
            for (uint32_t m = r.first; m <= r.last; m += 4) bits[m >> 5] |= uint8_t(1u << ((m >> 2) & 7));
    }
    bool has(uint32_t m) const { return m < 0x2000 && (bits[m >> 5] >> ((m >> 2) & 7) & 1u); }
};
constexpr SkipTable kSkip;

// Which lock the loop holds; the pusher swaps them rather than nesting.
struct Locks {
    NV2ADevice* dev;
    bool holding_pgraph = false;
    int run = 0;  // steps in a row under the PGRAPH lock

    void to_pgraph() {
        if (holding_pgraph) return;
        pusher(dev).lock.unlock();
        kelvin(dev).pgraph_lock.lock();
        holding_pgraph = true;
        run = 0;
    }
    void to_pfifo() {
        if (!holding_pgraph) return;
        kelvin(dev).pgraph_lock.unlock();
        pusher(dev).lock.lock();
        holding_pgraph = false;
        run = 0;
    }
};

void set_error(uint32_t* r, uint32_t code) {
    r[kDmaState] = (r[kDmaState] & 0x1FFFFFFFu) | (code << kStateErrorShift);
}

uint32_t load_word(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// One pass of the command loop: from DMA get towards put until a stop.
void command_loop(NV2ADevice* dev, const Nv2aDmaMapping& dma, Locks& locks) {
    uint32_t* r = pusher(dev).regs;
    KelvinContext& k = kelvin(dev);
    int steps = 0;
    for (;;) {
        if (!fifo_access_on(dev) || flag(k.waiting_for_nop)) break;
        if (locks.holding_pgraph && ++locks.run >= kStepsPerLockRun) locks.to_pfifo();

        const uint64_t gate = nv2a_pfifo_gate.load(std::memory_order_acquire);
        const uint32_t put = (gate & kPfifoGateActive) ? uint32_t(gate) : r[kDmaPut];
        uint32_t get = r[kDmaGet];
        if (get == put) break;
        if (get >= dma.limit) {
            set_error(r, kErrorProtection);
            break;
        }
        const uint32_t w = load_word(dma.host + get);
        uint32_t state = r[kDmaState];
        const uint32_t count = (state >> kStateCountShift) & kStateCountMask;

        if (count == 0) {
            r[kCommandShadow] = w;
            if ((w & 0xE0000003u) == 0x20000000u) {  // old-style jump
                r[kJumpShadow] = get + 4;
                get = w & 0x1FFFFFFCu;
            } else if ((w & 3u) == 2u) {  // call
                if (r[kSubroutine] & 1u) {
                    set_error(r, kErrorCallInSubroutine);
                } else {
                    r[kSubroutine] = (get + 4) | 1u;
                    get = w & ~3u;
                }
            } else if ((w & 3u) == 1u) {  // jump
                r[kJumpShadow] = get + 4;
                get = w & ~3u;
            } else if (w == 0x00020000u) {  // return
                if (r[kSubroutine] & 1u) {
                    get = r[kSubroutine] & ~3u;
                    r[kSubroutine] &= ~1u;
                } else {
                    set_error(r, kErrorReturnWithoutCall);
                    get += 4;
                }
            } else if ((w & 0xE0030003u) == 0x40000000u) {  // non-increasing header
                r[kDmaState] = (state & 0xE0030002u) | (w & 0x1FFCFFFCu) | kStateNonIncreasing;
                r[kDataCount] = 0;
                get += 4;
            } else if ((w & 0xE0030003u) == 0) {  // increasing header
                r[kDmaState] = (state & 0xE0030002u) | (w & 0x1FFCFFFCu);
                r[kDataCount] = 0;
                get += 4;
            } else {  // reserved
                set_error(r, kErrorReservedCommand);
                get += 4;
            }
        } else {
            const uint32_t subchannel = (state >> kStateSubchannelShift) & 7u;
            const uint32_t m = state & kStateMethodMask;
            const bool increasing = (state & kStateNonIncreasing) == 0;
            // Words the dispatch may read: up to put, never past the mapped RAM.
            const uint32_t in_ram = (dma.limit - get + 3) / 4;
            const uint32_t available = std::min((put - get) / 4, in_ram);
            const uint32_t n = std::min(count, available);
            uint32_t consumed;

            if (skip_enabled() && subchannel == 0 && pgraph_vk_external_presenter() && kSkip.has(m) && n > 0) {
                if (nv2a_pfifo_stalled(dev, locks.holding_pgraph)) break;
                if (!increasing) {
                    consumed = n;
                } else {
                    consumed = 1;
                    while (consumed < n && kSkip.has(m + 4 * consumed)) ++consumed;
                }
                r[kDataShadow] = load_word(dma.host + get + 4 * (consumed - 1));
            } else {
                r[kDataShadow] = w;
                r[kCacheStatus] &= ~kCacheEmpty;
                if (nv2a_pfifo_stalled(dev, locks.holding_pgraph) || (r[kPullAccess] & 1u) == 0) break;
                uint32_t parameter = w;
                if (m == 0) {
                    const uint32_t context = nv2a_ramht_lookup(dev, w);
                    const uint32_t engine = (context >> 16) & 3u;
                    const uint32_t shift = 4 * subchannel;
                    r[kEngines] = (r[kEngines] & ~(3u << shift)) | (engine << shift);
                    r[kPullEngine] = (r[kPullEngine] & ~3u) | engine;
                    locks.to_pgraph();
                    if (!fifo_access_on(dev)) {
                        locks.to_pfifo();
                        break;
                    }
                    nv2a_context_switch_check(dev, (context >> 24) & 0x1Fu);
                    if (flag(k.waiting_for_context_switch)) {
                        locks.to_pfifo();
                        break;
                    }
                    parameter = (context & 0xFFFFu) << 4;
                } else if (m < 0x100) {
                    break;  // held at this word without an error
                } else {
                    if ((m >> 7) == (0x180u >> 7)) parameter = (nv2a_ramht_lookup(dev, w) & 0xFFFFu) << 4;
                    const uint32_t engine = (r[kEngines] >> (4 * subchannel)) & 3u;
                    r[kPullEngine] = (r[kPullEngine] & ~3u) | engine;
                    locks.to_pgraph();
                    if (!fifo_access_on(dev)) {
                        locks.to_pfifo();
                        break;
                    }
                }
                const int32_t e = g_dispatch.load(std::memory_order_acquire)(
                    dev, subchannel, m, parameter, reinterpret_cast<const uint32_t*>(dma.host + get), n, available,
                    increasing);
                if (e < 0) break;
                if (e > 0) r[kCacheStatus] |= kCacheEmpty;
                consumed = uint32_t(e);
            }

            state = r[kDmaState];
            if (increasing) {
                const uint32_t method = ((m / 4 + consumed) % 2048u) * 4u;
                state = (state & ~kStateMethodMask) | method;
            }
            const uint32_t left = count - std::min(consumed, count);
            state = (state & ~(kStateCountMask << kStateCountShift)) | (left << kStateCountShift);
            r[kDmaState] = state;
            r[kDataCount] += consumed;
            get += 4 * consumed;
        }

        r[kDmaGet] = get;
        if (++steps % kStepsPerFence == 0) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            nv2a_gpu_waiters_wake();
        }
        if (r[kDmaState] >= kStateErrorFirst) break;
    }
}

// Where the pusher's idle time goes, for the pace statistics.
int classify_wait(NV2ADevice* dev) {
    const uint32_t* r = pusher(dev).regs;
    KelvinContext& k = kelvin(dev);
    const uint64_t gate = nv2a_pfifo_gate.load(std::memory_order_acquire);
    if (r[kDmaGet] == r[kDmaPut]) return 0;
    if (!fifo_access_on(dev)) return 1;
    if (flag(k.waiting_for_nop)) return 2;
    if (flag(k.waiting_for_flip)) return 3;
    if ((gate & kPfifoGateActive) && r[kDmaGet] == uint32_t(gate)) return 7;
    if (present_deadline.load(std::memory_order_acquire) != 0) return 5;
    if (pusher(dev).halt || (r[kDmaPush] & kDmaPushSuspended)) return 6;
    return 4;
}

std::atomic<uint64_t> g_flip_stall_start_us{0};

}  // namespace

void nv2a_set_method_dispatch(Nv2aMethodDispatch dispatch) {
    g_dispatch.store(dispatch ? dispatch : pgraph_method, std::memory_order_release);
}

void pgraph_vk_set_external_presenter(bool on) { g_external_presenter.store(on, std::memory_order_release); }
bool pgraph_vk_external_presenter() { return g_external_presenter.load(std::memory_order_acquire); }

Nv2aDmaMapping nv2a_dma_map(NV2ADevice* dev, uint32_t instance_address) {
    Nv2aDmaMapping map;
    if (!dev->ramin || uint64_t(instance_address) + 12 > dev->ramin_size) return map;
    const uint8_t* obj = dev->ramin + instance_address;
    const uint32_t w0 = load_word(obj), limit = load_word(obj + 4), w2 = load_word(obj + 8);
    const uint32_t address = (w2 & 0x07FFF000u) | (w0 >> 20);
    // The object may not reach past the end of RAM: a get whose word would
    // lie beyond it is a protection error like one past the object's limit.
    const uint64_t ram = std::min<uint64_t>(dev->ram.size, kRamBytes);
    if (!dev->ram_base || address >= ram) {
        map.host = dev->ram_base;
        return map;  // limit 0: every get is a protection error
    }
    map.host = dev->ram_base + address;
    const uint32_t room = uint32_t(ram - address);
    map.limit = std::min(limit, room >= 4 ? room - 3 : 0u);
    return map;
}

Nv2aDmaObject nv2a_dma_load(NV2ADevice* dev, uint32_t instance_address) {
    Nv2aDmaObject obj;
    if (!dev->ramin || uint64_t(instance_address) + 12 > dev->ramin_size) return obj;
    const uint8_t* p = dev->ramin + instance_address;
    const uint32_t w0 = load_word(p), w2 = load_word(p + 8);
    obj.dma_class = w0 & 0xFFFu;
    obj.target = (w0 >> 16) & 3u;
    obj.address = (w0 >> 20) | (w2 & 0xFFFFF000u);
    obj.limit = load_word(p + 4);
    return obj;
}

uint32_t nv2a_ramht_lookup(NV2ADevice* dev, uint32_t handle) {
    const uint32_t* r = pusher(dev).regs;
    const uint32_t config = r[kRamhtConfig];
    const uint32_t s = (config >> 16) & 3u;
    const uint32_t base = ((config >> 4) & 0x1Fu) * 4096u;
    uint32_t h = 0;
    while (handle != 0) {
        h ^= handle & ((2048u << s) - 1u);
        handle >>= 11 + s;
    }
    h ^= (r[kChannelId] & 0x1Fu) << (s + 7);
    const uint64_t offset = uint64_t(base) + uint64_t(h) * 8 + 4;
    if (offset + 4 > dev->ramin_size) return 0;
    return load_word(dev->ramin + offset);
}

bool nv2a_pfifo_stalled(NV2ADevice* dev, bool pgraph_held) {
    KelvinContext& k = kelvin(dev);
    if (flag(k.waiting_for_flip)) {
        if (!pgraph_held) k.pgraph_lock.lock();
        const uint32_t flip = k.pgraph_regs[kPgraphFlipState];
        const bool flipped = ((flip >> 20) & 7u) != ((flip >> 24) & 7u);
        if (flipped) {
            __atomic_store_n(&k.waiting_for_flip, uint8_t{0}, __ATOMIC_RELEASE);
            const uint64_t start = g_flip_stall_start_us.exchange(0);
            if (start) nv2a_pace_flip_stall(platform::monotonic_us() - start);
        } else if (nv2a_pace_enabled()) {
            uint64_t expected = 0;
            g_flip_stall_start_us.compare_exchange_strong(expected, platform::monotonic_us());
        }
        if (!pgraph_held) k.pgraph_lock.unlock();
        if (!flipped) return true;
    }
    return flag(k.waiting_for_nop) || flag(k.waiting_for_context_switch) || !fifo_access_on(dev);
}

void nv2a_context_switch_check(NV2ADevice* dev, uint32_t channel) {
    KelvinContext& k = kelvin(dev);
    if ((k.pgraph_regs[kPgraphContextControl] & 0x10000u) &&
        ((k.pgraph_regs[kPgraphContextUser] >> 24) & 0x1Fu) == channel)
        return;
    const uint32_t old = k.pgraph_regs[kPgraphContextSwitch];
    const uint32_t value = (old & ~(0x1Fu << 20)) | ((channel & 0x1Fu) << 20);
    kelvin_set_reg(&k, kPgraphContextSwitch, value);
    __atomic_store_n(&k.waiting_for_context_switch, uint8_t{1}, __ATOMIC_RELEASE);
    k.pgraph_lock.unlock();
    nv2a_lock_device();
    k.pgraph_intr |= kPgraphIntrContextSwitch;
    nv2a_update_irq(dev);
    nv2a_unlock_device();
    k.pgraph_lock.lock();
}

void nv2a_pfifo_set_gate(bool on, uint32_t position) {
    NV2ADevice* dev = nv2a_device_ptr.load(std::memory_order_acquire);
    if (!dev) return;
    std::lock_guard<std::mutex> lock(pusher(dev).lock);
    nv2a_pfifo_gate.store((on ? kPfifoGateActive : 0) | position, std::memory_order_release);
    nv2a_pfifo_kick(dev);
}

uint32_t nv2a_pfifo_get_put() {
    NV2ADevice* dev = nv2a_device_ptr.load(std::memory_order_acquire);
    if (!dev) return 0;
    return __atomic_load_n(&pusher(dev).regs[kDmaPut], __ATOMIC_ACQUIRE);
}

void nv2a_pfifo_run_pass(NV2ADevice* dev) {
    PfifoPusher& p = pusher(dev);
    uint32_t* r = p.regs;
    if (p.halt || (r[kPushAccess] & 1u) == 0 || (r[kDmaPush] & (kDmaPushAccess | kDmaPushSuspended)) != 1u) return;
    const Nv2aDmaMapping dma = nv2a_dma_map(dev, (r[kDmaInstance] & 0xFFFFu) * 16u);
    Locks locks{dev};
    if (dma.host) command_loop(dev, dma, locks);
    locks.to_pfifo();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    nv2a_gpu_waiters_wake();
    if (r[kDmaState] >= kStateErrorFirst) r[kDmaPush] |= kDmaPushSuspended;
}

void nv2a_pfifo_thread(NV2ADevice* dev) {
    PfifoPusher& p = pusher(dev);
    KelvinContext& k = kelvin(dev);
    nv2a_dirty_set_pusher_thread();
    renderer_select(&k);

    std::unique_lock<std::mutex> lock(p.lock);
    uint64_t passes = 0;
    while (!dev->exit_requested.load(std::memory_order_acquire)) {
        p.kick = 0;
        if (passes++ % 16 == 0) nv2a_load_sample_thread(1);
        if (k.renderer && k.renderer->process_pending) k.renderer->process_pending(dev);
        nv2a_pfifo_run_pass(dev);
        if (k.renderer && k.renderer->flush) k.renderer->flush(dev);
        if (p.kick) continue;
        p.idle.notify_all();

        const bool pace = nv2a_pace_enabled();
        const int bucket = pace ? classify_wait(dev) : 0;
        const uint64_t wait_start = pace ? platform::monotonic_us() : 0;
        const int64_t deadline = present_deadline.load(std::memory_order_acquire);
        auto woken = [&] { return p.kick != 0 || dev->exit_requested.load(std::memory_order_acquire) != 0; };
        if (deadline == 0) {
            p.wake.wait(lock, woken);
        } else {
            const int64_t now = int64_t(platform::monotonic_us());
            if (deadline > now)
                p.wake.wait_for(lock, std::chrono::microseconds(deadline - now), woken);
        }
        if (pace) nv2a_pace_wait_add(bucket, platform::monotonic_us() - wait_start);
    }
}

namespace {
uint32_t pfifo_thread_main(void* arg) {
    nv2a_pfifo_thread(static_cast<NV2ADevice*>(arg));
    return 0;
}
}  // namespace

void nv2a_pfifo_start(NV2ADevice* dev) {
    if (pusher(dev).thread) return;  // one pusher per device
    dev->exit_requested.store(0, std::memory_order_release);
    pusher(dev).thread = nv2a_start_thread("nv2a.pfifo_thread", pfifo_thread_main, dev, true);
}

void nv2a_pfifo_stop(NV2ADevice* dev) {
    PfifoPusher& p = pusher(dev);
    if (!p.thread) return;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        dev->exit_requested.store(1, std::memory_order_release);
        nv2a_pfifo_kick(dev);
    }
    platform::thread_join(p.thread, platform::kThreadInfinite);
    platform::thread_release(p.thread);
    p.thread = nullptr;
}
