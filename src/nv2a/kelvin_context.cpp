#include "nv2a/kelvin_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/time.h"

void kelvin_set_reg(KelvinContext* kelvin, uint32_t reg, uint32_t value) {
    if (reg >= pgraph::kRegisterBytes) return;
    if (kelvin->pgraph_regs[reg] == value) return;
    kelvin->pgraph_regs[reg] = value;
    const uint32_t bit = reg / 4;
    kelvin->pgraph_dirty[bit / 32] |= 1u << (bit % 32);
}

bool kelvin_reg_dirty(const KelvinContext* kelvin, uint32_t reg) {
    if (reg >= pgraph::kRegisterBytes) return false;
    const uint32_t bit = reg / 4;
    return (kelvin->pgraph_dirty[bit / 32] >> (bit % 32)) & 1;
}

void pgraph_dirty_clear(KelvinContext* kelvin) { std::memset(kelvin->pgraph_dirty, 0, sizeof kelvin->pgraph_dirty); }

namespace {

bool rdi_constants(uint32_t select) {
    return select == pgraph::kRdiSelectConstants || select == pgraph::kRdiSelectConstantsAlt;
}

// Word 0 of a slot is its w component, word 3 its x component.
uint32_t* rdi_word(KelvinContext* kelvin, uint32_t address) {
    const uint32_t slot = address / 4;
    if (slot >= pgraph::kConstantSlots) return nullptr;
    return &kelvin->constants[slot][3 - (address & 3)];
}

}  // namespace

uint32_t kelvin_rdi_read(KelvinContext* kelvin, uint32_t select, uint32_t address) {
    if (!rdi_constants(select)) {
        std::fprintf(stderr, "nv2a: unknown rdi read select 0x%x address 0x%x\n", select, address);
        return 0;
    }
    const uint32_t* word = rdi_word(kelvin, address);
    return word ? *word : 0;
}

void kelvin_rdi_write(KelvinContext* kelvin, uint32_t select, uint32_t address, uint32_t value) {
    if (!rdi_constants(select)) return;
    uint32_t* word = rdi_word(kelvin, address);
    if (!word || *word == value) return;
    *word = value;
    kelvin->constants_dirty[address / 4] = 1;
}

// --- Frame profile ---

namespace {
Nv2aFlipProfile g_profile{};
}

void nv2a_profile_flip_done_at(int64_t now_us) {
    Nv2aFlipProfile& p = g_profile;
    p.last_flip_us = now_us;
    p.window_flips += 1;
    const int64_t elapsed = now_us - p.window_start_us;
    if (elapsed >= 250000) {
        p.flips_per_second = uint32_t(p.window_flips * 1000000 / uint64_t(elapsed));
        p.window_start_us = now_us;
        p.window_flips = 0;
    }
}

void nv2a_profile_flip_done() { nv2a_profile_flip_done_at(int64_t(platform::monotonic_us())); }

Nv2aFlipProfile nv2a_profile_flips() { return g_profile; }

void nv2a_profile_reset() {
    g_profile = Nv2aFlipProfile{};
    nv2a_frame_profile = Nv2aFrameProfile{};
}

Nv2aFrameProfile nv2a_frame_profile{};

void nv2a_profile_flip_stall_at(int64_t now_us) {
    Nv2aFrameProfile& f = nv2a_frame_profile;
    const int64_t elapsed = now_us - g_profile.last_flip_us;
    f.current.frame_ms = elapsed > 0 ? uint32_t(elapsed / 1000) : 0;
    f.ring[f.index % kNv2aProfileRing] = f.current;
    f.index = (f.index + 1) % kNv2aProfileRing;
    f.flip_counter += 1;
    f.current = Nv2aFrameRecord{};
}

void nv2a_profile_flip_stall() { nv2a_profile_flip_stall_at(int64_t(platform::monotonic_us())); }

const char* nv2a_profile_counter_name(uint32_t index) {
    static const char* const kNames[NV2A_PROF__COUNT] = {
        "FINISH_VERTEX_BUFFER_DIRTY", "FINISH_SURFACE_CREATE", "FINISH_SURFACE_DOWN", "FINISH_NEED_BUFFER_SPACE",
        "FINISH_FRAMEBUFFER_DIRTY", "FINISH_PRESENTING", "FINISH_FLIP_STALL", "FINISH_FLUSH", "FINISH_STALLED",
        "CLEAR", "QUEUE_SUBMIT", "QUEUE_SUBMIT_AUX", "PIPELINE_NOTDIRTY", "PIPELINE_GEN", "PIPELINE_BIND",
        "PIPELINE_RENDERPASSES", "BEGIN_ENDS", "DRAW_ARRAYS", "INLINE_BUFFERS", "INLINE_ARRAYS", "INLINE_ELEMENTS",
        "QUERY", "SHADER_GEN", "SHADER_BIND", "SHADER_BIND_NOTDIRTY", "SHADER_UBO_DIRTY", "SHADER_UBO_NOTDIRTY",
        "ATTR_BIND", "TEX_UPLOAD", "GEOM_BUFFER_UPDATE_1", "GEOM_BUFFER_UPDATE_2", "GEOM_BUFFER_UPDATE_3",
        "GEOM_BUFFER_UPDATE_4", "GEOM_BUFFER_UPDATE_4_NOTDIRTY", "SURF_SWIZZLE", "SURF_CREATE", "SURF_DOWNLOAD",
        "SURF_UPLOAD", "SURF_TO_TEX", "SURF_TO_TEX_FALLBACK", "QUEUE_SUBMIT_1", "QUEUE_SUBMIT_2", "QUEUE_SUBMIT_3",
        "QUEUE_SUBMIT_4", "QUEUE_SUBMIT_5",
    };
    return index < NV2A_PROF__COUNT ? kNames[index] : "?";
}

// --- Inline buffers ---

bool kelvin_alloc_inline_buffers(KelvinContext* kelvin) {
    for (VertexAttribute& a : kelvin->vertex_attributes) {
        if (a.inline_buffer) continue;
        // calloc: the pages are only touched when vertices are written.
        a.inline_buffer = static_cast<float(*)[4]>(std::calloc(kelvin_limits::kInlineCapacity, sizeof(float[4])));
        if (!a.inline_buffer) return false;
    }
    return true;
}
