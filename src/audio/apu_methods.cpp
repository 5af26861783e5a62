#include "audio/apu_methods.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "guest/vcpu.h"

namespace audio {

namespace {

uint32_t g_counts[kApuMethodCounts];

uint32_t reg(MCPXAPUState* s, uint32_t offset) {
    return std::atomic_ref<uint32_t>(s->regs[offset]).load(std::memory_order_relaxed);
}
void set_reg(MCPXAPUState* s, uint32_t offset, uint32_t v) {
    std::atomic_ref<uint32_t>(s->regs[offset]).store(v, std::memory_order_relaxed);
}

// Descriptor words of a voice; reads of an unmapped descriptor give 0 and
// writes there are dropped.
uint32_t vd_read(MCPXAPUState* s, uint32_t voice, uint32_t offset) {
    uint32_t v = 0;
    if (const uint8_t* p = apu_voice_word(s, voice, offset)) std::memcpy(&v, p, 4);
    return v;
}
void vd_write(MCPXAPUState* s, uint32_t voice, uint32_t offset, uint32_t v) {
    if (uint8_t* p = apu_voice_word(s, voice, offset)) std::memcpy(p, &v, 4);
}
// Replaces the bits of mask.
void vd_merge(MCPXAPUState* s, uint32_t voice, uint32_t offset, uint32_t mask, uint32_t v) {
    vd_write(s, voice, offset, (vd_read(s, voice, offset) & ~mask) | (v & mask));
}

// The lock bit of a voice, taken for the duration of a voice-on or release
// when it was not already held.
class ScopedVoiceLock {
public:
    ScopedVoiceLock(MCPXAPUState* s, uint32_t voice) : s_(s), voice_(voice) {
        if (!apu_voice_locked(s, voice)) {
            apu_voice_lock(s, voice, true);
            taken_ = true;
        }
    }
    ~ScopedVoiceLock() {
        if (taken_) apu_voice_lock(s_, voice_, false);
    }
    ScopedVoiceLock(const ScopedVoiceLock&) = delete;
    ScopedVoiceLock& operator=(const ScopedVoiceLock&) = delete;

private:
    MCPXAPUState* s_;
    uint32_t voice_;
    bool taken_ = false;
};

// An envelope's counter on entering a state: the delay (1), zero (2) or the
// hold (3) of its two words, in 1/16 steps; other states keep it.
bool envelope_counter(uint32_t env_state, uint32_t word_a, uint32_t word_b, uint32_t* counter) {
    switch (env_state) {
    case 1: *counter = ((word_a >> 12) & 0xFFF) * 16; return true;
    case 2: *counter = 0; return true;
    case 3: *counter = ((word_b >> 12) & 0xFFF) * 16; return true;
    default: return false;
    }
}

void voice_on(MCPXAPUState* s, uint32_t v, uint32_t value) {
    s->stream_state[v] = ApuVoiceStreamState{};
    ScopedVoiceLock lock(s, v);

    // Link into a list's top, or after the antecedent voice.
    const uint32_t a = reg(s, kApuAntecedent);
    const uint32_t list = (a >> 16) & 3;
    if (list != 0) {
        const uint32_t top = apu_list_top(list);
        vd_merge(s, v, kVdPitchLink, 0xFFFF, reg(s, top));
        set_reg(s, top, v);
    } else if ((a & 0xFFFF) < kApuVoices) {
        const uint32_t ante = a & 0xFFFF;
        vd_merge(s, v, kVdPitchLink, 0xFFFF, vd_read(s, ante, kVdPitchLink));
        vd_merge(s, ante, kVdPitchLink, 0xFFFF, v);
    }

    vd_merge(s, v, kVdPosition, 0x00FFFFFF, 0);
    s->streams[v].current = 0;
    s->streams[v].segment = 0;

    uint32_t counters = vd_read(s, v, kVdEnvCounters);
    const uint32_t amp_state = value >> 28, mod_state = (value >> 24) & 0xF;
    uint32_t c = 0;
    if (envelope_counter(amp_state, vd_read(s, v, 0x08), vd_read(s, v, 0x0C), &c))
        counters = (counters & 0xFFFF0000u) | (c & 0xFFFF);
    if (envelope_counter(mod_state, vd_read(s, v, 0x10), vd_read(s, v, 0x14), &c))
        counters = (counters & 0x0000FFFFu) | (c << 16);
    vd_write(s, v, kVdEnvCounters, counters);

    ApuVoicePositional& p = s->positional[v];
    p.filter[0] = ApuFilterState{};
    p.filter[1] = ApuFilterState{};
    std::fill(std::begin(p.left_delay), std::end(p.left_delay), 0.0f);
    std::fill(std::begin(p.right_delay), std::end(p.right_delay), 0.0f);

    const uint32_t st = vd_read(s, v, kVdState);
    vd_write(s, v, kVdState, (st & 0x00FFFFFFu) | (amp_state << 28) | (mod_state << 24) | kVdStateActive);
}

void voice_release(MCPXAPUState* s, uint32_t v) {
    ScopedVoiceLock lock(s, v);
    const uint32_t amp = (vd_read(s, v, kVdAmpRelease) & 0xFFF) * 16;
    const uint32_t mod = (vd_read(s, v, kVdMisc) & 0xFFF) * 16;
    vd_write(s, v, kVdEnvCounters, amp | (mod << 16));
    const uint32_t st = vd_read(s, v, kVdState);
    vd_write(s, v, kVdState, (st & 0x00FFFFFFu) | (6u << 28) | (6u << 24));
}

// A sign-magnitude byte (bit 7 sign, bits 0..6 magnitude) over 128.
float hrir_coefficient(uint32_t byte) {
    const float m = static_cast<float>(byte & 0x7F) / 128.0f;
    return (byte & 0x80) ? -m : m;
}

void hrir_coefficients(MCPXAPUState* s, uint32_t method, uint32_t value) {
    if (s->hrir_entry >= kApuHrirEntries) return;  // beyond the host table
    float* e = s->hrir[s->hrir_entry];
    float* left = e;
    float* right = e + kApuHrirTaps;
    if (method == 0x43C) {
        left[30] = hrir_coefficient(value & 0xFF);
        right[30] = hrir_coefficient((value >> 8) & 0xFF);
        e[2 * kApuHrirTaps] = static_cast<float>(static_cast<int16_t>(value >> 16)) / 512.0f;
        return;
    }
    const uint32_t k = (method - 0x400) / 4;
    left[2 * k] = hrir_coefficient(value & 0xFF);
    left[2 * k + 1] = hrir_coefficient((value >> 16) & 0xFF);
    right[2 * k] = hrir_coefficient((value >> 8) & 0xFF);
    right[2 * k + 1] = hrir_coefficient((value >> 24) & 0xFF);
}

// A guest word at a table base register + index x 8 + byte offset.
void table_store(MCPXAPUState* s, uint32_t base_reg, uint32_t index, uint32_t offset, uint32_t value) {
    apu_phys_write32(s, reg(s, base_reg) + index * 8 + offset, value);
}

}  // namespace

uint8_t* apu_voice_word(MCPXAPUState* s, uint32_t voice, uint32_t offset) {
    if (voice >= kApuVoices) return nullptr;
    return apu_phys_to_host(s, reg(s, kApuVoiceBase) + voice * kApuVoiceBytes + offset, 4);
}

uint32_t apu_method_read(uint32_t method) { return method == 0x10 ? 0x80 : 0; }

bool apu_voice_locked(const MCPXAPUState* s, uint32_t voice) {
    if (voice >= kApuVoices) return false;
    const uint32_t w = std::atomic_ref<const uint32_t>(s->voice_lock[voice / 32]).load(std::memory_order_relaxed);
    return (w >> (voice % 32)) & 1;
}

void apu_voice_lock(MCPXAPUState* s, uint32_t voice, bool on) {
    if (voice >= kApuVoices) return;
    // A guest thread takes the model's lock here (inside its trap): it must
    // not be stopped at a preemption point while holding it.
    guest::vcpu_block_preemption();
    apu_lock(s);
    std::atomic_ref<uint32_t> w(s->voice_lock[voice / 32]);
    const uint32_t bit = 1u << (voice % 32);
    if (on)
        w.fetch_or(bit, std::memory_order_relaxed);
    else
        w.fetch_and(~bit, std::memory_order_relaxed);
    apu_wake(s);
    apu_unlock(s);
    guest::vcpu_allow_preemption();
}

void apu_hrtf_set_target(ApuVoicePositional* p, const float* entry, float delay) {
    p->target_delay = std::clamp(delay, -42.0f, 42.0f);
    float l = 0, r = 0;
    for (uint32_t i = 0; i < kApuHrirTaps; ++i) {
        l += entry[i];
        r += entry[kApuHrirTaps + i];
    }
    const float sum = std::fabs(l) + std::fabs(r);
    const float g = sum > 0 ? 2.0f / sum : 1.0f;
    for (uint32_t i = 0; i < kApuHrirTaps; ++i) {
        p->left_target[i] = entry[i] * g;
        p->right_target[i] = entry[kApuHrirTaps + i] * g;
    }
}

void apu_fe_method(MCPXAPUState* s, uint32_t method, uint32_t value) {
    set_reg(s, kApuLastMethod, method);
    set_reg(s, kApuLastParam, value);
    if (method <= 0xFFFF) std::atomic_ref<uint32_t>(g_counts[method / 4]).fetch_add(1, std::memory_order_relaxed);

    const uint32_t v = value & 0xFFFF;             // a voice named by the value
    const uint32_t cur = reg(s, kApuCurrentVoice);  // the current voice
    const bool cur_ok = cur < kApuVoices;

    if (method >= 0x200 && method <= 0x27C) {
        s->bin_headroom[(method - 0x200) / 4] = value & 7;
        return;
    }
    if (method >= 0x400 && method <= 0x43C) {
        if (method % 4 == 0) hrir_coefficients(s, method, value);
        return;
    }
    if (method >= 0x600 && method <= 0x803) {
        table_store(s, kApuSegmentBase, s->current_stream_list, method - 0x600, value);
        return;
    }
    switch (method) {
    case 0x120: set_reg(s, kApuAntecedent, value); return;
    case 0x124:
        if (v < kApuVoices) voice_on(s, v, value);
        return;
    case 0x128:
        if (v >= kApuVoices) return;
        if (apu_seams().voice_off)
            apu_seams().voice_off(s, v);
        else
            vd_merge(s, v, kVdState, kVdStateActive, 0);
        return;
    case 0x12C:
        if (v < kApuVoices) voice_release(s, v);
        return;
    case 0x140:
        if (v < kApuVoices) vd_merge(s, v, kVdState, kVdStatePaused, value);
        return;
    case 0x160: s->hrir_entry = v; return;
    case 0x190: s->current_stream_list = value; return;
    case 0x280: s->headroom_3d = value & 7; return;
    case 0x2C0:
        for (int i = 0; i < 4; ++i) s->bins_3d[i] = (value >> (8 * i)) & 0x1F;
        return;
    case 0x2F8: set_reg(s, kApuCurrentVoice, value); return;
    case 0x2FC: apu_voice_lock(s, cur, value & 1); return;
    case 0x31C:
        if (!cur_ok) return;
        vd_merge(s, cur, kVdPositional, 0xFFFF, value);
        if (v != 0xFFFF && cur < 64 && v < kApuHrirEntries)
            apu_hrtf_set_target(&s->positional[cur], s->hrir[v], s->hrir[v][2 * kApuHrirTaps]);
        return;
    case 0x320:
    case 0x35C:
        if (!cur_ok) return;
        s->streams[cur].base[method == 0x35C] = value >> 8;
        s->streams[cur].count[method == 0x35C] = value & 0xFF;
        return;
    case 0x37C:
        if (cur_ok) vd_merge(s, cur, kVdPitchLink, 0xFFFF0000u, value);
        return;
    case 0x3A0:
    case 0x3A4:
    case 0x3D8:
    case 0x3DC: {
        static constexpr uint32_t kWord[4] = {0x20, 0x24, 0x58, 0x5C};
        const uint32_t i = method == 0x3A0 ? 0 : method == 0x3A4 ? 1 : method == 0x3D8 ? 2 : 3;
        if (cur_ok) vd_merge(s, cur, kWord[i], 0x00FFFFFF, value);
        return;
    }
    case 0x804: s->sge_index_a = value; return;
    case 0x808: table_store(s, kApuSgeBase, s->sge_index_a, 0, value & ~0xFFFu); return;
    case 0x1800: s->sge_index_b = value; return;
    case 0x1808: table_store(s, kApuSgeBase, s->sge_index_b, 0, value & ~0xFFFu); return;
    case 0x8000:
        if (reg(s, kApuFeNotify) & 0x8000) {
            std::atomic_ref<uint32_t>(s->regs[kApuFectl]).fetch_or(0xFE0);
            std::atomic_ref<uint8_t>(s->irq_recompute).store(1, std::memory_order_release);
        }
        return;
    default: break;
    }
    if (method >= 0x300 && method <= 0x318 && method % 4 == 0) {
        if (cur_ok) vd_write(s, cur, method - 0x300, value);
    } else if (method == 0x360 || method == 0x364 || method == 0x368 || method == 0x36C || method == 0x374 ||
               method == 0x378) {
        if (cur_ok) vd_write(s, cur, method - 0x300, value);
    }
}

uint32_t apu_method_count(uint32_t method) {
    return method <= 0xFFFF ? std::atomic_ref<uint32_t>(g_counts[method / 4]).load(std::memory_order_relaxed) : 0;
}

void apu_clear_method_counts() {
    for (uint32_t& c : g_counts) std::atomic_ref<uint32_t>(c).store(0, std::memory_order_relaxed);
}

void apu_log_fe_methods() {
    for (int n = 0; n < 8; ++n) {
        uint32_t best = 0, best_count = 0;
        for (uint32_t i = 0; i < kApuMethodCounts; ++i) {
            const uint32_t c = std::atomic_ref<uint32_t>(g_counts[i]).load(std::memory_order_relaxed);
            if (c > best_count) {
                best = i;
                best_count = c;
            }
        }
        if (best_count == 0) break;
        std::printf("[APU]     FE method 0x%04X x%u\n", best * 4, best_count);
        std::atomic_ref<uint32_t>(g_counts[best]).store(0, std::memory_order_relaxed);
    }
    apu_clear_method_counts();
}

}  // namespace audio
