// The host mixer's state, its lock, its settings and the dispatcher's device
// operations. The buffer operations are in mixer_voices.cpp.
#include "audio/mixer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/dsound_hooks.h"
#include "audio/mixer_internal.h"
#include "guest/guest_heap.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "platform/env.h"

namespace audio {

using guest::ld16;
using guest::ld32;
using guest::ldf;
using guest::st32;

namespace {

// Switches read once (tests drop the cache with dsound_mixer_reset_for_tests).
std::atomic<int> g_log_level{-1};  // -1 unread, else the first character
bool g_first_call_seen[kDSoundHookCount] = {};
std::atomic<uint64_t> g_bad_pointer_count{0};

std::once_flag* g_pos_mix_once = new std::once_flag;

// The effects image fields the descriptor needs, read before anything is
// allocated so a bad image changes nothing.
struct EffectsImage {
    uint32_t count = 0;
    uint32_t word4 = 0;
    uint32_t sizes[64][4] = {};
};

constexpr uint32_t kMaxEffects = 64;
constexpr uint32_t kDeviceObjectBytes = 64;

// u32 at image + offset when offset + 4 <= size (64-bit sums); 0 beyond the
// image. False when the word lies in the image but not in mapped memory.
bool image_word(uint32_t image, uint32_t size, uint64_t offset, uint32_t* out) {
    *out = 0;
    if (offset + 4 > size) return true;
    const uint64_t at = uint64_t(image) + offset;
    if (at > 0xFFFFFFFCull || !xbox_IsMappedRange(uint32_t(at), 4)) return false;
    *out = ld32(uint32_t(at));
    return true;
}

bool read_effects_image(uint32_t image, uint32_t size, EffectsImage* e) {
    uint32_t a = 0, b = 0, count = 0;
    if (!image_word(image, size, 2052, &a) || !image_word(image, size, 2060, &b)) return false;
    const uint64_t base = 4 * (uint64_t(a) + b);
    if (!image_word(image, size, base + 2072, &count)) return false;
    e->count = std::min(count, kMaxEffects);
    if (!image_word(image, size, base + 2076, &e->word4)) return false;
    for (uint32_t i = 0; i < e->count; ++i) {
        const uint64_t x = base + 2080 + 32ull * i;
        for (uint32_t k = 0; k < 4; ++k)
            if (!image_word(image, size, x + 4 + 8 * k, &e->sizes[i][k])) return false;
    }
    return true;
}

const char* mode_name(int32_t mode) {
    static const char* const kNames[] = {"Off", "Console", "Clear", "Mixed"};
    return mode >= 0 && mode <= 3 ? kNames[mode] : "?";
}

}  // namespace

DSoundMixerState& dsound_mixer_state() {
    static DSoundMixerState state;
    return state;
}

void dsound_mixer_lock() { guest::vcpu_EnterCriticalSection(&dsound_mixer_state().lock); }

void dsound_mixer_unlock() { platform::cs_leave(&dsound_mixer_state().lock); }

char dsound_log_level() {
    int v = g_log_level.load(std::memory_order_relaxed);
    if (v < 0) {
        const char* s = platform::env_get("VLK_DSOUND_LOG");
        v = s ? static_cast<unsigned char>(s[0]) : 0;
        g_log_level.store(v, std::memory_order_relaxed);
    }
    return static_cast<char>(v);
}

namespace detail {

bool guest_range_ok(uint32_t address, uint64_t bytes) { return xbox_IsMappedRange(address, bytes); }

bool out_pointer_ok(uint32_t pointer) { return pointer == 0 || xbox_IsMappedRange(pointer, 4); }

bool sample_range_ok(uint32_t address, uint64_t bytes) {
    if (bytes == 0) return true;
    // Guest RAM and the contiguous window lie below the apertures, whose
    // registers may be closed for a device's trap.
    return xbox_IsMappedRange(address, bytes) &&
           guest::range_end(address, bytes) <= uint64_t(guest::kContiguousBase) + guest::kContiguousSize;
}

void report_bad_pointer(uint32_t operation, uint32_t pointer) {
    const uint64_t n = g_bad_pointer_count.fetch_add(1, std::memory_order_relaxed) + 1;
    // The first lines, then one in 1000: a game that keeps passing a bad
    // pointer does not flood the log.
    if (n <= 8 || n % 1000 == 0) {
        const char* name = operation < kDSoundHookCount && DSoundHookTable[operation].name
                               ? DSoundHookTable[operation].name
                               : "?";
        std::fprintf(stderr, "[DSOUND] %s: guest pointer %08X is not mapped; call dropped (%llu so far)\n", name,
                     pointer, static_cast<unsigned long long>(n));
    }
}

}  // namespace detail

uint64_t dsound_bad_pointer_count() { return g_bad_pointer_count.load(std::memory_order_relaxed); }

DSoundI3dl2Listener dsound_read_i3dl2_listener(uint32_t r) {
    DSoundI3dl2Listener l{};
    l.room = guest::lds32(r + 0);
    l.room_hf = guest::lds32(r + 4);
    l.decay_time = ldf(r + 12);
    l.decay_hf_ratio = ldf(r + 16);
    l.reflections = guest::lds32(r + 20);
    l.reflections_delay = ldf(r + 24);
    l.reverb = guest::lds32(r + 28);
    l.reverb_delay = ldf(r + 32);
    l.diffusion = ldf(r + 36);
    l.density = ldf(r + 40);
    l.hf_reference = ldf(r + 44);
    return l;
}

// --- Settings --------------------------------------------------------------

void dsound_mixer_load_pos_mix() {
    const char* s = platform::env_get("VLK_POS_MIX");
    if (!s) return;  // the built-in 0.5 stays
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !std::isfinite(v) || v < 0.0) v = 0.0;
    dsound_mixer_state().pos_mix_blend = static_cast<float>(std::min(v, 1.0));
}

void dsound_mixer_set_positional_mode(int32_t mode) {
    std::call_once(*g_pos_mix_once, dsound_mixer_load_pos_mix);
    dsound_mixer_state().positional_mode.store(std::clamp(mode, 0, 3), std::memory_order_relaxed);
}

void dsound_mixer_set_output(int32_t output) {
    dsound_mixer_state().speaker_output.store(std::clamp(output, 0, 2), std::memory_order_relaxed);
}

void dsound_mixer_set_hrtf_tables(uint32_t index_table, uint32_t coefficient_table) {
    DSoundMixerLockGuard guard;
    DSoundMixerState& s = dsound_mixer_state();
    s.hrtf_index_table = index_table;
    s.hrtf_coefficient_table = coefficient_table;
}

void dsound_mixer_reset_for_tests() {
    DSoundMixerLockGuard guard;
    DSoundMixerState& s = dsound_mixer_state();
    s.voices.clear();
    s.free_objects.clear();
    s.memory_cache.clear();
    s.device_object = 0;
    std::fill(std::begin(s.listener_position), std::end(s.listener_position), 0.0f);
    std::fill(std::begin(s.listener_velocity), std::end(s.listener_velocity), 0.0f);
    std::fill(std::begin(s.bin_headroom), std::end(s.bin_headroom), uint8_t{0});
    s.positional_mode.store(kPositionalClear);
    s.speaker_output.store(0);
    s.pos_mix_blend = 0.5f;
    s.hrtf_index_table = 0;
    s.hrtf_coefficient_table = 0;
    g_log_level.store(-1);
    std::fill(std::begin(g_first_call_seen), std::end(g_first_call_seen), false);
    g_bad_pointer_count.store(0);
    // The once-flag cannot be re-armed; a fresh one takes its place (the old
    // one is kept: a thread may still be inside call_once on it).
    g_pos_mix_once = new std::once_flag;
    detail::reset_lock_log_clock();
}

// --- Device operations -----------------------------------------------------

namespace {

uint32_t op_direct_sound_create(const uint32_t* w) {
    if (!detail::out_pointer_ok(w[1])) return detail::bad_pointer(kHookDirectSoundCreate, w[1]);
    DSoundMixerState& s = dsound_mixer_state();
    dsound_mixer_open_output();
    if (s.device_object == 0) s.device_object = xbox_HeapAlloc(kDeviceObjectBytes, 16);
    // Mended: a device object the heap could not give was reported as success
    // with a null object; the game now hears that memory ran out.
    if (s.device_object == 0) return kDsErrOutOfMemory;
    if (w[1]) st32(w[1], s.device_object);
    return kDsOk;
}

uint32_t op_get_speaker_config(const uint32_t* w) {
    if (!detail::out_pointer_ok(w[1])) return detail::bad_pointer(kHookGetSpeakerConfig, w[1]);
    if (w[1]) st32(w[1], dsound_mixer_output_six_channels() ? 0x00010002u : 0u);
    return kDsOk;
}

uint32_t op_set_i3dl2_listener(const uint32_t* w) {
    if (w[1] == 0) return kDsOk;
    if (!detail::guest_range_ok(w[1], 48)) return detail::bad_pointer(kHookSetI3dl2Listener, w[1]);
    dsound_reverb_set_listener(dsound_read_i3dl2_listener(w[1]));
    return kDsOk;
}

uint32_t op_set_mix_bin_headroom(const uint32_t* w) {
    if (w[1] <= 31) dsound_mixer_state().bin_headroom[w[1]] = static_cast<uint8_t>(w[2] & 7);
    if (dsound_log_level()) std::printf("[DSOUND] mix bin %u headroom %u\n", w[1], w[2]);
    return kDsOk;
}

uint32_t op_download_effects_image(const uint32_t* w) {
    const uint32_t image = w[1], size = w[2];
    if (!detail::out_pointer_ok(w[4])) return detail::bad_pointer(kHookDownloadEffectsImage, w[4]);
    EffectsImage e;
    if (!read_effects_image(image, size, &e)) return detail::bad_pointer(kHookDownloadEffectsImage, image);
    const uint32_t desc = xbox_HeapAlloc(8 + 32 * std::max(e.count, 1u), 16);
    if (desc == 0) return kDsErrOutOfMemory;
    st32(desc + 0, e.count);
    st32(desc + 4, e.word4);
    for (uint32_t i = 0; i < e.count; ++i) {
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t bytes = e.sizes[i][k];
            const uint32_t block = xbox_HeapAlloc(std::max(bytes, 64u), 16);
            st32(desc + 8 + 32 * i + 8 * k, block);
            st32(desc + 12 + 32 * i + 8 * k, bytes);
        }
    }
    if (w[4]) st32(w[4], desc);
    std::printf("[DSOUND] effects image: %u effects (the reverb is the mixer's)\n", e.count);
    return kDsOk;
}

}  // namespace

namespace detail {

uint32_t bad_pointer(uint32_t operation, uint32_t pointer) {
    report_bad_pointer(operation, pointer);
    return kDsErrFail;
}

}  // namespace detail

bool dsound_mixer_call(uint32_t operation, uint32_t /*guest_address*/, const uint32_t args[8], uint32_t* result) {
    *result = 0;
    if (operation >= kDSoundHookCount || DSoundHookTable[operation].name == nullptr) return false;
    DSoundMixerLockGuard guard;
    DSoundMixerState& s = dsound_mixer_state();
    if (dsound_log_level() && !g_first_call_seen[operation]) {
        g_first_call_seen[operation] = true;
        std::printf("[DSOUND] first %s(%08X %08X %08X %08X)\n", DSoundHookTable[operation].name, args[0], args[1],
                    args[2], args[3]);
    }
    switch (operation) {
    case kHookDirectSoundCreate: *result = op_direct_sound_create(args); return true;
    case kHookUseFullHrtf:
    case kHookCommitDeferredSettings:
    case kHookDeviceRelease: return true;
    case kHookCreateSoundBuffer: *result = detail::op_create_sound_buffer(args); return true;
    case kHookDownloadEffectsImage: *result = op_download_effects_image(args); return true;
    case kHookGetSpeakerConfig: *result = op_get_speaker_config(args); return true;
    case kHookSetI3dl2Listener: *result = op_set_i3dl2_listener(args); return true;
    case kHookSetMixBinHeadroom: *result = op_set_mix_bin_headroom(args); return true;
    case kHookListenerSetPosition:
        for (int i = 0; i < 3; ++i) std::memcpy(&s.listener_position[i], &args[1 + i], 4);
        return true;
    case kHookListenerSetVelocity:
        for (int i = 0; i < 3; ++i) std::memcpy(&s.listener_velocity[i], &args[1 + i], 4);
        return true;
    default: break;
    }
    DSoundVoice* v = dsound_voice_find(args[0]);
    if (!v) {
        *result = kDsErrFail;
        return true;
    }
    *result = detail::op_buffer(operation, *v, args);
    return true;
}

// --- Interception-side setters that live with the mixer's settings ----------

const char* dsound_positional_mode_name(int32_t mode) { return mode_name(mode); }

}  // namespace audio
