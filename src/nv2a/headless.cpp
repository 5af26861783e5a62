#include "nv2a/headless.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/clock.h"
#include "nv2a/pb_scan.h"
#include "nv2a/registers.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "platform/time.h"

using namespace guest;
using namespace nv2a;

namespace {

constexpr int kMaxMirrors = 4;
constexpr int kMaxWords = 8;
constexpr int kFrameCounterHz = 62;
constexpr uint64_t kFramePeriodMs = 15;          // advance when more than this has passed
constexpr uint64_t kExternalFrameQuietMs = 2000; // an external frame silences the counters this long
constexpr uint64_t kPushBufferIdleMs = 2000;
constexpr uint64_t kFramebufferCheckMs = 1000;
constexpr uint32_t kFramebufferLines = 480;
constexpr int kMaxWrapLines = 8;
constexpr int kBusyAckRegisters = 6;
constexpr size_t kDspAckChars = 127;
constexpr size_t kPokeChars = 191;
// Pause between passes while the GPU model is off: a pass that acknowledged
// something is followed at once (only a yield); idle passes back off from 50 us
// to 1 ms, so an idle game does not keep a host core busy and the 16 ms frame
// cadence still holds.
constexpr uint64_t kIdlePauseFirstUs = 50;
constexpr uint64_t kIdlePauseMaxUs = 1000;
// The lowest guest address the mirrors and held words may touch (below it lie
// guest page 0 and the TIB).
constexpr uint32_t kLowestAddress = 0x4000;
// The APU's global sample counter, kept moving while no audio processor model
// traps its registers.
constexpr uint32_t kApuSampleCounter = 0xFE820010;

struct Mirror {
    uint32_t device;
    uint32_t a;  // PUT / source / counter offset
    uint32_t b;  // GET / destination offset
};

struct MirrorSet {
    Mirror items[kMaxMirrors] = {};
    std::atomic<int> count{0};

    int add(const Mirror& m) {
        int n = count.load(std::memory_order_relaxed);
        if (n >= kMaxMirrors) return -1;
        items[n] = m;
        count.store(n + 1, std::memory_order_release);
        return 0;
    }
};

struct HeldWord {
    uint32_t address;
    uint32_t value;
};

struct State {
    MirrorSet fences, counters, frames;
    std::atomic<uint64_t> last_external_frame{0};
    uint64_t last_frame_advance = 0;

    uint32_t dsp_words[kMaxWords] = {};
    int dsp_count = 0;
    HeldWord held[kMaxWords] = {};
    int held_count = 0;

    std::atomic<uint32_t> fb_address{0};
    std::atomic<uint32_t> fb_pitch{0};
    uint32_t fb_last_sum = 0;
    uint64_t fb_last_check = 0;

    uint32_t last_put = 0;
    uint32_t lowest_put = 0;
    uint32_t highest_put = 0;
    uint64_t last_put_change = 0;
    uint64_t last_report = 0;
    uint32_t last_pcrtc = 0;
    std::atomic<uint32_t> wraps{0};

    std::atomic<bool> gpu_active{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> passes{0};
    platform::Thread* thread = nullptr;
};

State g_state;

// A guest address the thread may read and write: in RAM, or in the contiguous
// window when it exists.
bool usable(uint32_t a) {
    if (a < kLowestAddress) return false;
    if (range_end(a, 4) <= xbox_GetRamSize()) return true;
    return a >= kContiguousBase && a <= kContiguousLastDword && xbox_Layout().contiguous;
}

uint32_t window_address(uint32_t put) { return (put & kPushBufferAddressMask) | kContiguousBase; }

// Numbers in any base separated by single commas; stops at the first entry
// that is not a number.
int parse_numbers(const char* text, size_t max_chars, uint32_t* out, int max) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.*s", static_cast<int>(max_chars), text);
    int n = 0;
    const char* p = buf;
    while (n < max && *p) {
        uint32_t v = 0;
        const char* end = platform::parse_u32(p, &v);
        if (!end) break;
        out[n++] = v;
        if (*end != ',') break;
        p = end + 1;
    }
    return n;
}

int parse_held_words(const char* text, HeldWord* out, int max) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.*s", static_cast<int>(kPokeChars), text);
    int n = 0;
    const char* p = buf;
    while (n < max && *p) {
        uint32_t a = 0;
        const char* end = platform::parse_u32(p, &a);
        if (!end) break;
        uint32_t v = 0;
        if (*end == ':') {
            const char* value_end = platform::parse_u32(end + 1, &v);
            if (!value_end) break;  // a value that is no 32-bit number: the entry and the rest are dropped
            end = value_end;
        }
        out[n++] = {a, v};
        if (*end != ',') break;
        p = end + 1;
    }
    return n;
}

bool clear_bits(uint32_t a, uint32_t bits) {
    if (!(ld32(a) & bits)) return false;
    atomic32(a).fetch_and(~bits);
    return true;
}
bool set_bits(uint32_t a, uint32_t bits) {
    if ((ld32(a) & bits) == bits) return false;
    atomic32(a).fetch_or(bits);
    return true;
}

bool acknowledge_registers() {
    static constexpr uint32_t kInterruptStatus[kBusyAckRegisters - 1] = {kPmcIntr, kPbusIntr, kPfifoIntr,
                                                                         kPgraphIntr, kPcrtcIntr};
    bool work = clear_bits(kFlushStatus, kFlushPending);
    for (uint32_t a : kInterruptStatus) {
        if (ld32(a) != 0) {
            st32(a, 0);
            work = true;
        }
    }
    work |= set_bits(kPfifoRunout, kFifoEmpty);
    work |= set_bits(kCache1Status, kFifoEmpty);
    return work;
}

bool fence_mirrors() {
    bool work = false;
    int n = g_state.fences.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const Mirror& m = g_state.fences.items[i];
        if (!usable(m.device)) continue;
        uint32_t d = ld32(m.device);
        uint32_t put_at = d + m.a, get_at = d + m.b;
        if (d == 0 || !usable(put_at) || !usable(get_at)) continue;
        uint32_t g = ld32(get_at);
        if (!usable(g)) continue;
        uint32_t put = ld32(put_at);
        if (put != ld32(g)) {
            st32(g, put);
            work = true;
        }
    }
    return work;
}

bool dsp_words() {
    bool work = false;
    for (int i = 0; i < g_state.dsp_count; ++i) {
        uint32_t a = g_state.dsp_words[i];
        if (usable(a) && ld32(a) != 0) {
            st32(a, 0);
            work = true;
        }
    }
    return work;
}

bool held_words() {
    bool work = false;
    for (int i = 0; i < g_state.held_count; ++i) {
        const HeldWord& h = g_state.held[i];
        if (usable(h.address) && ld32(h.address) != h.value) {
            st32(h.address, h.value);
            work = true;
        }
    }
    return work;
}

bool counter_mirrors() {
    bool work = false;
    int n = g_state.counters.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const Mirror& m = g_state.counters.items[i];
        if (!usable(m.device)) continue;
        uint32_t d = ld32(m.device);
        uint32_t src = d + m.a, dst = d + m.b;
        if (d == 0 || !usable(src) || !usable(dst)) continue;
        uint32_t v = ld32(src);
        if (v != ld32(dst)) {
            st32(dst, v);
            work = true;
        }
    }
    return work;
}

void advance_frame_counters() {
    int n = g_state.frames.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const Mirror& m = g_state.frames.items[i];
        if (!usable(m.device)) continue;
        uint32_t d = ld32(m.device);
        uint32_t at = d + m.a;
        if (d == 0 || !usable(at)) continue;
        atomic32(at).fetch_add(1);
    }
}

void frame_counters(uint64_t now) {
    if (now - g_state.last_frame_advance <= kFramePeriodMs) return;
    uint64_t external = g_state.last_external_frame.load(std::memory_order_relaxed);
    if (external != 0 && now - external < kExternalFrameQuietMs) return;
    g_state.last_frame_advance = now;
    advance_frame_counters();
}

void framebuffer_check(uint64_t now) {
    uint32_t a = g_state.fb_address.load(std::memory_order_relaxed);
    uint32_t pitch = g_state.fb_pitch.load(std::memory_order_relaxed);
    if (!a || !pitch || !xbox_Layout().nv2a_trace) return;
    if (g_state.fb_last_check != 0 && now - g_state.fb_last_check < kFramebufferCheckMs) return;
    g_state.fb_last_check = now;
    uint64_t bytes = uint64_t(pitch) * kFramebufferLines;
    if (!range_within(a, bytes, 0, xbox_GetRamSize())) return;
    uint32_t words = static_cast<uint32_t>(bytes / 4), sum = 0, nonzero = 0;
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t w = ld32(a + 4 * i);
        sum = sum * 33 + w;
        if (w) nonzero++;
    }
    std::fprintf(stderr, "  [FB] 0x%08X sum=%08X nonzero=%u/%u %s\n", a, sum, nonzero, words,
                 sum == g_state.fb_last_sum ? "same" : "CHANGED");
    g_state.fb_last_sum = sum;
}

int report_interval_ms() {
    static const int ms = [] {
        int v = platform::env_number("RECOMP_PB_REPORT_MS", 10000, 0, 86400000);
        return v < 100 ? 100 : v;
    }();
    return ms;
}

bool push_buffer(uint64_t now) {
    State& s = g_state;
    uint32_t put = ld32(kDmaPut);
    if (put == s.last_put && now - s.last_put_change < kPushBufferIdleMs) return false;
    bool work = put != s.last_put;
    s.last_put_change = now;
    if (s.lowest_put == 0 || put < s.lowest_put) s.lowest_put = put;
    if (put > s.highest_put) s.highest_put = put;
    uint32_t prev = s.last_put;
    if (prev != 0 && put > prev) {
        pbscan_ScanRange(window_address(prev), window_address(put));
    } else if (put < prev) {
        if (prev < s.highest_put) pbscan_ScanRange(window_address(prev), window_address(s.highest_put));
        if (s.lowest_put < put) pbscan_ScanRange(window_address(s.lowest_put), window_address(put));
        uint32_t wraps = s.wraps.fetch_add(1, std::memory_order_relaxed) + 1;
        static const bool wrap_trace = platform::env_exists("RECOMP_PB_WRAP_TRACE");
        if (wrap_trace && wraps <= kMaxWrapLines)
            std::fprintf(stderr, "  [NV2A] pushbuffer wrapped (0x%08X -> 0x%08X)\n", prev, put);
    }
    s.last_put = put;
    uint32_t get = ld32(kDmaGet);
    st32(kDmaGet, put);
    if (xbox_Layout().nv2a_trace) {
        if (now - s.last_report >= static_cast<uint64_t>(report_interval_ms())) {
            s.last_report = now;
            pbscan_Report();
        }
        std::fprintf(stderr, "  [NV2A] DMA_PUT = 0x%08X  DMA_GET = 0x%08X%s\n", put, get,
                     put != get ? "  (GPU behind)" : "");
    }
    return work;
}

void pcrtc_trace() {
    if (!xbox_Layout().nv2a_trace) return;
    uint32_t start = ld32(kPcrtcStart);
    if (start == g_state.last_pcrtc) return;
    g_state.last_pcrtc = start;
    std::fprintf(stderr, "  [NV2A] PCRTC_START = 0x%08X\n", start);
}

// One pass; true when it acknowledged or copied something.
bool run_pass() {
    const XboxMemoryLayout& l = xbox_Layout();
    uint64_t now = platform::tick_count_ms();
    bool gpu = g_state.gpu_active.load(std::memory_order_acquire);
    bool work = false;
    if (!gpu && l.nv2a) {
        work |= acknowledge_registers();
        work |= fence_mirrors();
    }
    work |= dsp_words();
    if (!gpu) {
        work |= held_words();
        work |= counter_mirrors();
        frame_counters(now);
        framebuffer_check(now);
        if (l.nv2a) {
            work |= push_buffer(now);
            pcrtc_trace();
        }
    }
    if (!l.apu_trapped && l.mcpx) atomic32(kApuSampleCounter).fetch_add(1);
    st32(kKeTickCountAddress, kernel_tick_count());
    g_state.passes.fetch_add(1, std::memory_order_relaxed);
    return work;
}

uint32_t thread_main(void*) {
    platform::thread_set_name("headless ack");
    uint64_t pause_us = 0;
    while (!g_state.stop.load(std::memory_order_acquire)) {
        bool work = run_pass();
        if (g_state.gpu_active.load(std::memory_order_acquire)) {
            platform::sleep_ms(1);
            continue;
        }
        if (work) {
            pause_us = 0;
            platform::yield_thread();
            continue;
        }
        pause_us = pause_us == 0 ? kIdlePauseFirstUs : (pause_us * 2 > kIdlePauseMaxUs ? kIdlePauseMaxUs : pause_us * 2);
        platform::sleep_us(pause_us);
    }
    return 0;
}

void read_configuration() {
    State& s = g_state;
    const char* dsp = platform::env_get("RECOMP_DSP_ACK");
    if (dsp && *dsp) {
        s.dsp_count = parse_numbers(dsp, kDspAckChars, s.dsp_words, kMaxWords);
        if (s.dsp_count)
            std::fprintf(stderr, "  DSP ack: %d command word(s) will be completed immediately\n", s.dsp_count);
    }
    const char* poke = platform::env_get("RECOMP_POKE");
    if (poke && *poke) {
        s.held_count = parse_held_words(poke, s.held, kMaxWords);
        if (s.held_count)
            std::fprintf(stderr, "  POKE: holding %d guest global(s) -- bring-up probe, not a fix\n", s.held_count);
    }
}

}  // namespace

int32_t nv2a_add_fence_mirror(uint32_t device_pointer, uint32_t put_offset, uint32_t get_offset) {
    if (g_state.fences.add({device_pointer, put_offset, get_offset}) < 0) return -1;
    std::fprintf(stderr, "  NV2A fence mirror: device at 0x%08X, PUT +0x%X -> *(GET +0x%X)\n", device_pointer,
                 put_offset, get_offset);
    return 0;
}

int32_t nv2a_add_counter_mirror(uint32_t device_pointer, uint32_t source_offset, uint32_t destination_offset) {
    if (g_state.counters.add({device_pointer, source_offset, destination_offset}) < 0) return -1;
    std::fprintf(stderr, "  NV2A counter mirror: device at 0x%08X, +0x%X -> +0x%X\n", device_pointer, source_offset,
                 destination_offset);
    return 0;
}

int32_t nv2a_add_frame_counter(uint32_t device_pointer, uint32_t offset) {
    if (g_state.frames.add({device_pointer, offset, 0}) < 0) return -1;
    std::fprintf(stderr, "  Frame counter: device at 0x%08X, count +0x%X @ %d Hz\n", device_pointer, offset,
                 kFrameCounterHz);
    return 0;
}

void nv2a_frame_counter_tick() {
    advance_frame_counters();
    uint64_t now = platform::tick_count_ms();
    g_state.last_external_frame.store(now ? now : 1, std::memory_order_relaxed);
}

void xbox_SetFramebuffer(uint32_t address, uint32_t pitch) {
    g_state.fb_address.store(address, std::memory_order_relaxed);
    g_state.fb_pitch.store(pitch, std::memory_order_relaxed);
}

uint32_t xbox_GetFramebuffer(uint32_t* pitch) {
    if (pitch) *pitch = g_state.fb_pitch.load(std::memory_order_relaxed);
    return g_state.fb_address.load(std::memory_order_relaxed);
}

uint8_t* xbox_TakeNv2aAperture() {
    g_state.gpu_active.store(true, std::memory_order_release);
    g_state.fences.count.store(0, std::memory_order_release);
    vcpu_Sleep(5);
    return xbox_Layout().nv2a;
}

void headless_start() {
    if (g_state.thread) return;
    read_configuration();
    std::fprintf(stderr, "  NV2A busy-bit ack: %zu register(s) acknowledged\n", static_cast<size_t>(kBusyAckRegisters));
    g_state.stop.store(false, std::memory_order_release);
    g_state.thread = platform::thread_create(thread_main, nullptr, 0, false);
    if (!g_state.thread) std::fprintf(stderr, "  WARNING: the headless acknowledgement thread did not start\n");
}

void headless_stop() {
    if (!g_state.thread) return;
    g_state.stop.store(true, std::memory_order_release);
    // Each pass is short and pauses at most 1 ms; the layout releases the
    // memory the thread writes right after this, so wait until it has ended.
    platform::thread_join(g_state.thread, platform::kThreadInfinite);
    platform::thread_release(g_state.thread);
    g_state.thread = nullptr;
}

bool headless_running() { return g_state.thread != nullptr; }

void headless_pass() { run_pass(); }

uint64_t headless_pass_count() { return g_state.passes.load(std::memory_order_relaxed); }

uint32_t headless_pushbuffer_wraps() { return g_state.wraps.load(std::memory_order_relaxed); }

void headless_reset() {
    headless_stop();
    State& s = g_state;
    s.fences.count.store(0);
    s.counters.count.store(0);
    s.frames.count.store(0);
    s.last_external_frame.store(0);
    s.last_frame_advance = 0;
    s.dsp_count = 0;
    s.held_count = 0;
    s.fb_address.store(0);
    s.fb_pitch.store(0);
    s.fb_last_sum = 0;
    s.fb_last_check = 0;
    s.last_put = s.lowest_put = s.highest_put = 0;
    s.last_put_change = s.last_report = 0;
    s.last_pcrtc = 0;
    s.wraps.store(0);
    s.gpu_active.store(false);
    s.passes.store(0);
}
