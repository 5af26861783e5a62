#include "audio/apu_thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/apu_methods.h"
#include "audio/apu_output.h"
#include "audio/apu_voices.h"
#include "guest/dispatch.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/interrupts.h"
#include "kernel/irql.h"
#include "platform/env.h"
#include "platform/time.h"

namespace audio {

namespace {

constexpr uint32_t kApuVector = 5;
constexpr uint32_t kMaxDeferrals = 50;
constexpr int64_t kStaleDeadlineUs = 100000;
constexpr uint32_t kDspDoorbellWord = 0xFE85A018;
constexpr uint32_t kMaxDoorbells = 8;
constexpr uint32_t kReturnAddress = 0xDEADBEEF;

uint64_t default_now_us() { return platform::perf_counter() / (platform::perf_frequency() / 1000000); }
void default_wait_ms(MCPXAPUState* s, uint32_t ms) { guest::vcpu_SleepConditionVariableCS(&s->work, &s->lock, ms); }
bool default_vcpu_enabled() { return guest::vcpu_enabled(); }

constexpr ApuThreadSeams kDefaultSeams = {
    default_now_us,     default_wait_ms,   apu_sdl_queued_frames, apu_sdl_active,
    default_vcpu_enabled, kernel_interrupt_object, kernel_irql_raised, kernel_raise_irql,
    kernel_lower_irql,  guest::LookupGuestFunction, xbox_CreateThreadTib, xbox_ClaimServiceStack,
    xbox_ReleaseServiceStack};
ApuThreadSeams g_seams = kDefaultSeams;

// Direct delivery.
uint32_t g_deferrals = 0;
std::atomic<uint32_t> g_deliveries{0};
bool g_has_tib = false;

// Doorbells.
std::mutex g_doorbell_mutex;
bool g_doorbells_read = false;
uint32_t g_doorbells[kMaxDoorbells];
uint32_t g_doorbell_lines[kMaxDoorbells];
uint32_t g_doorbell_count = 0;

int32_t g_queue_target = -1;

// Statistics.
int g_stats = -1;
uint64_t g_blocks = 0, g_blocks_sound = 0, g_stats_mark_us = 0;
int32_t g_peak = 0;

uint8_t flag(uint8_t& f) { return std::atomic_ref<uint8_t>(f).load(std::memory_order_acquire); }
uint32_t reg(MCPXAPUState* s, uint32_t offset) {
    return std::atomic_ref<uint32_t>(s->regs[offset]).load(std::memory_order_relaxed);
}

// A guest word by guest address; unmapped words read 0 and are not written.
bool guest_word(uint32_t address, uint32_t** out) {
    if (!xbox_IsMappedRange(address, 4)) return false;
    *out = reinterpret_cast<uint32_t*>(xbox_GuestBase() + address);
    return true;
}

void parse_doorbells() {
    g_doorbell_count = 0;
    const char* v = platform::env_get("RECOMP_APU_DSP_ACK");
    if (!v || !*v) return;
    char text[256];
    std::strncpy(text, v, 255);
    text[255] = 0;
    const char* p = text;
    while (*p && g_doorbell_count < kMaxDoorbells) {
        uint32_t n = 0;
        const char* next = platform::parse_u32(p, &n);
        if (!next) break;
        if (n) {
            if (!xbox_IsMappedRange(n, 4))
                std::printf("[APU] DSP doorbell 0x%08X lies outside guest memory: never acknowledged\n", n);
            g_doorbell_lines[g_doorbell_count] = 0;
            g_doorbells[g_doorbell_count++] = n;
        }
        p = next;
        if (*p != ',') break;
        ++p;
    }
    if (g_doorbell_count)
        std::printf("[APU] DSP doorbell ack: %d address(es), first 0x%08X\n", int(g_doorbell_count), g_doorbells[0]);
}

bool stats_on() {
    if (g_stats < 0) g_stats = platform::env_exists("RECOMP_APU_STATS") ? 1 : 0;
    return g_stats == 1;
}

bool test_tone() { return apu_test_tone_on(); }

// The end of an iteration: the pending interrupt recompute, then direct
// delivery; returns with the lock released.
void end_iteration(MCPXAPUState* s) {
    uint8_t one = 1;
    if (std::atomic_ref<uint8_t>(s->irq_recompute).compare_exchange_strong(one, 0)) apu_update_interrupt(s);
    apu_deliver_interrupt(s);
    apu_unlock(s);
}

}  // namespace

ApuThreadSeams& apu_thread_seams() { return g_seams; }

void apu_install_engine() {
    ApuSeams& s = apu_seams();
    s.dsp_init = apu_dsp_init;
    s.pcm_table_init = apu_pcm_table_init;
    s.output_start = apu_output_start;
    s.thread_main = apu_thread_main;
    s.sdl_pause = apu_sdl_pause;
    s.waveout_stop = apu_waveout_stop;
    s.voice_off = apu_voice_off;
}

int32_t apu_queue_target() {
    if (g_queue_target < 0) {
        const int64_t q = platform::env_number("RECOMP_AUDIO_QUEUE", 1536, 0, 1000000);
        g_queue_target = q < 256 ? 1536 : int32_t(q);
    }
    return g_queue_target;
}

int64_t apu_pacing_period_us(bool output_open, int32_t queued, int32_t target) {
    if (!output_open) return kApuBlockPeriodUs;
    if (queued < 0) return 0;
    const double e = std::clamp((double(queued) - target) / target, -1.0, 1.0);
    return int64_t((1.0 + 0.02 * e) * double(kApuBlockPeriodUs));
}

void apu_pace(MCPXAPUState* s) {
    const bool open = g_seams.output_open();
    const int64_t period = apu_pacing_period_us(open, open ? g_seams.queued_frames() : -1, apu_queue_target());
    int64_t now = int64_t(g_seams.now_us());
    if (s->next_deadline_us == 0 || now - s->next_deadline_us > kStaleDeadlineUs) s->next_deadline_us = now;
    while (!flag(s->halted) && !flag(s->stop)) {
        now = int64_t(g_seams.now_us());
        const int64_t left = s->next_deadline_us - now;
        if (left < 1000) break;
        g_seams.wait_ms(s, uint32_t(left / 1000));
    }
    s->next_deadline_us += period;
}

uint32_t apu_thread_main(void* argument) {
    auto* s = static_cast<MCPXAPUState*>(argument);
    apu_lock(s);
    while (!flag(s->stop)) {
        if (apu_paused()) {
            apu_unlock(s);
            guest::vcpu_Sleep(5);
            apu_lock(s);
            s->next_deadline_us = 0;
            continue;
        }
        if (flag(s->halted) && !test_tone() && apu_pcm_playing() == 0) {
            std::atomic_ref<uint8_t>(s->parked).store(1, std::memory_order_release);
            platform::cv_wake_all(&s->idle);
            guest::vcpu_SleepConditionVariableCS(&s->work, &s->lock, platform::kInfinite);
            std::atomic_ref<uint8_t>(s->parked).store(0, std::memory_order_release);
            continue;
        }
        const bool halted = flag(s->halted);
        if (s->frame_counter % 8 == 0) apu_pace(s);
        if (!halted) {
            // Front-end hold: the title halts the front end for a moment.
            const uint64_t hold_start = g_seams.now_us();
            while (!flag(s->stop) && (reg(s, kApuSectl) & 0x18) && (reg(s, kApuFectl) & 0xE0) && !test_tone() &&
                   g_seams.now_us() - hold_start < 10000) {
                apu_dsp_doorbell_ack(s);
                end_iteration(s);
                guest::vcpu_Sleep(0);
                apu_lock(s);
                if (flag(s->halted)) break;
            }
        }
        apu_dsp_doorbell_ack(s);
        if ((reg(s, kApuSectl) & 0x18) && (reg(s, kApuFectl) & 0xE0) == 0 && !test_tone()) {
            apu_dsp_frame(s);
            ApuBins bins = {};
            apu_process_voices(s, bins);
            apu_mixdown(s, bins);
        }
        apu_output_block(s);
        ++s->frame_counter;
        // Halted but kept running by the tone or a PCM voice: between
        // iterations the thread counts as parked, so that shutdown (which
        // halts the model and waits for the park) does not wait forever.
        const bool at_rest = flag(s->halted);
        if (at_rest) {
            std::atomic_ref<uint8_t>(s->parked).store(1, std::memory_order_release);
            platform::cv_wake_all(&s->idle);
        }
        end_iteration(s);
        guest::vcpu_SwitchToThread();
        apu_lock(s);
        if (at_rest) std::atomic_ref<uint8_t>(s->parked).store(0, std::memory_order_release);
    }
    apu_unlock(s);
    return 0;
}

void apu_deliver_interrupt(MCPXAPUState* s) {
    if (g_seams.vcpu_enabled()) return;
    if (!apu_interrupt_pending()) return;
    if (g_seams.irql_raised() && g_deferrals < kMaxDeferrals) {
        ++g_deferrals;
        return;
    }
    g_deferrals = 0;
    const uint32_t k = g_seams.interrupt_object(kApuVector);
    if (!k) return;
    uint32_t *routine_word, *context_word;
    if (!guest_word(k, &routine_word) || !guest_word(k + 4, &context_word)) return;
    const uint32_t routine = *routine_word, context = *context_word;
    if (!routine) return;
    const guest::GuestFn fn = g_seams.lookup(routine);
    if (!fn) return;
    guest::GuestContext& c = guest::ctx();
    if (!g_has_tib) {
        const uint32_t tib = g_seams.create_tib();
        if (!tib) return;
        c.fs_base = tib;
        g_has_tib = true;
    }
    const int32_t slot = g_seams.claim_stack();
    if (slot < 0) return;
    apu_unlock(s);
    c.eax = c.ebx = c.edx = c.edi = 0;
    uint32_t esp = 0x780000u + uint32_t(slot) * 0x40000u + 0x3FFECu;
    auto push = [&](uint32_t v) {
        esp -= 4;
        uint32_t* w;
        if (guest_word(esp, &w)) *w = v;
    };
    push(context);
    push(k);
    push(kReturnAddress);
    c.esp = esp;
    const uint8_t old = g_seams.raise_irql(16);
    fn();
    g_seams.lower_irql(old);
    g_seams.release_stack(slot);
    apu_lock(s);
    if (g_deliveries.fetch_add(1) < 3) {
        std::printf("[APU] interrupt delivered to 0x%08X -> %s\n", routine, (c.eax & 1) ? "claimed" : "declined");
        std::fflush(stdout);
    }
}

uint32_t apu_deliveries() { return g_deliveries.load(); }

void apu_dsp_doorbell_ack(MCPXAPUState* s) {
    {
        std::lock_guard<std::mutex> hold(g_doorbell_mutex);
        if (!g_doorbells_read) parse_doorbells();
        g_doorbells_read = true;
    }
    if (!s->ram) return;
    uint32_t* w;
    if (xbox_ApuTrapped() && guest_word(kDspDoorbellWord, &w)) *w = 0x00CCCCCC;
    for (uint32_t i = 0; i < g_doorbell_count; ++i) {
        if (!guest_word(g_doorbells[i], &w)) continue;
        if (*w == 0) continue;
        if (g_doorbell_lines[i] < 3) {
            ++g_doorbell_lines[i];
            std::printf("[APU] DSP doorbell 0x%08X: command 0x%08X acknowledged\n", g_doorbells[i], *w);
        }
        *w = 0;
    }
}

void apu_dsp_init(MCPXAPUState* s) {
    s->gp_dsp.memory = s->gp_dsp.bytes;
    s->ep_dsp.memory = s->ep_dsp.bytes;
    s->gp_dsp.ready = 1;
    s->ep_dsp.ready = 0;
    std::printf("[APU] DSP GP/EP initialized (STUBBED - passthrough mode)\n");
}

void apu_dsp_frame(MCPXAPUState*) {}

void apu_stats_block(MCPXAPUState* s) {
    if (!stats_on()) return;
    ++g_blocks;
    int32_t peak = 0;
    for (const auto& f : s->output_block) peak = std::max({peak, std::abs(int32_t(f[0])), std::abs(int32_t(f[1]))});
    g_peak = std::max(g_peak, peak);
    if (peak) ++g_blocks_sound;
    const uint64_t now = g_seams.now_us();
    if (g_stats_mark_us == 0) g_stats_mark_us = now;
    if (now - g_stats_mark_us < 5000000) return;
    ApuVoiceCounters& vc = apu_voice_counters();
    std::printf("[APU]     paused %lu multipass %lu, voice peak %.3f, max amp envelope %.3f\n",
                static_cast<unsigned long>(vc.paused), static_cast<unsigned long>(vc.multipass),
                double(vc.voice_peak), double(vc.max_amp_env));
    const uint64_t listed = vc.listed, active = vc.active;
    vc = ApuVoiceCounters{};
    apu_log_voices(s);
    apu_log_fe_methods();
    std::printf("[APU] 5s: %lu blocks, %lu with sound, peak %d, SECTL=%08X FECTL=%08X mixer voices %d, VP listed %lu "
                "active %lu, lists %X/%X/%X\n",
                static_cast<unsigned long>(g_blocks), static_cast<unsigned long>(g_blocks_sound), g_peak,
                reg(s, kApuSectl), reg(s, kApuFectl), apu_pcm_playing(), static_cast<unsigned long>(listed),
                static_cast<unsigned long>(active), reg(s, apu_list_top(1)), reg(s, apu_list_top(2)),
                reg(s, apu_list_top(3)));
    g_blocks = g_blocks_sound = 0;
    g_peak = 0;
    g_stats_mark_us = now;
}

void apu_log_voices(MCPXAPUState* s) {
    uint32_t v = reg(s, apu_list_top(1));
    for (int i = 0; i < 4 && v < kApuVoices; ++i) {
        apu_log_voice(s, v);
        v = apu_vd_read(s, v, kVdPitchLink) & 0xFFFF;
    }
}

void apu_log_voice(MCPXAPUState* s, uint32_t v) {
    const uint32_t fmt = apu_vd_read(s, v, kVdFormat);
    const uint32_t base = apu_vd_read(s, v, kVdBufferBase) & 0xFFFFFF;
    const uint32_t pos = apu_vd_read(s, v, kVdPosition) & 0xFFFFFF;
    const uint32_t sge = reg(s, kApuSgeBase);
    uint32_t prd = 0;
    apu_phys_read32(s, sge + ((base + pos) >> 12) * 8, &prd);
    const uint32_t a = (prd + ((base + pos) & 0xFFF)) & 0x0FFFFFFF;
    const uint8_t* resolved = apu_phys_to_host(s, a, 8);
    const uint8_t* low = xbox_IsMappedRange(a & 0x03FFFFFF, 8) ? s->ram + (a & 0x03FFFFFF) : nullptr;
    const uint8_t* contig = xbox_IsMappedRange(0x80000000u + a, 8) ? s->ram + 0x80000000u + a : nullptr;
    const char* where = !resolved ? "?" : resolved == low ? "low" : resolved == contig ? "contig" : "?";
    auto bytes = [](const uint8_t* p, char* out) {
        for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02X", p ? p[i] : 0);
    };
    char r[17], l[17], c[17];
    bytes(resolved, r);
    bytes(low, l);
    bytes(contig, c);
    std::printf("[APU]     voice %u: %s rate=%.4f ba=%X cbo=%X sge=%08X prd=%08X data@%08X resolved %s: %s low: %s "
                "contig: %s\n",
                v, (fmt & kFmtStream) ? "stream" : "buffer", double(apu_voice_status(v).rate), base, pos, sge, prd, a,
                where, r, l, c);
}

void apu_thread_reset_for_tests() {
    g_seams = kDefaultSeams;
    g_deferrals = 0;
    g_deliveries.store(0);
    g_has_tib = false;
    {
        std::lock_guard<std::mutex> hold(g_doorbell_mutex);
        g_doorbells_read = false;  // the list is read again
    }
    g_doorbell_count = 0;
    g_queue_target = -1;
    g_stats = -1;
    g_blocks = g_blocks_sound = g_stats_mark_us = 0;
    g_peak = 0;
}

}  // namespace audio
