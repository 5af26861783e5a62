// Voice records and the dispatcher's buffer operations.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/dsound_hooks.h"
#include "audio/mixer.h"
#include "audio/mixer_internal.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "platform/time.h"

namespace audio {

using guest::ld16;
using guest::ld32;
using guest::lds16;
using guest::st32;

namespace {

constexpr uint32_t kObjectBytes = 64;
constexpr uint32_t kBinPairBytes = 8;
// CreateSoundBuffer flags that keep full headroom; others get -6 dB.
constexpr uint32_t kFullHeadroomFlags = 0x382010;
constexpr float kDefaultHeadroom = 0.5011872f;
constexpr uint32_t kFlag3d = 0x10;

uint64_t g_lock_log_start_ns = 0;

float f32_of(uint32_t word) {
    float f;
    std::memcpy(&f, &word, 4);
    return f;
}

// 10^(hundredths of a decibel / 2000).
float gain_of(double hundredths) { return static_cast<float>(std::pow(10.0, hundredths / 2000.0)); }

// A mix-bin list (u32 count, u32 pointer to pairs of u32 bin, i32 volume)
// whose first min(count, max_pairs) pairs can be read. A null list passes.
bool bin_list_ok(uint32_t list, uint32_t max_pairs) {
    if (list == 0) return true;
    if (!detail::guest_range_ok(list, 8)) return false;
    const uint32_t count = std::min(ld32(list), max_pairs);
    return count == 0 || detail::guest_range_ok(ld32(list + 4), uint64_t(count) * kBinPairBytes);
}

void reset_voice(DSoundVoice& v, uint32_t object) {
    v = DSoundVoice{};
    v.object = object;
}

uint32_t play_bytes(const DSoundVoice& v) {
    const double whole = std::floor(v.position);
    const uint64_t frames = whole > 0 ? static_cast<uint64_t>(whole) : 0;
    return static_cast<uint32_t>(dsound_voice_bytes_from_frames(v, frames));
}

uint32_t op_get_current_position(DSoundVoice& v, const uint32_t* w) {
    if (!detail::out_pointer_ok(w[1])) return detail::bad_pointer(kHookGetCurrentPosition, w[1]);
    if (!detail::out_pointer_ok(w[2])) return detail::bad_pointer(kHookGetCurrentPosition, w[2]);
    const uint32_t play = play_bytes(v);
    if (w[1]) st32(w[1], play);
    if (w[2]) {
        const uint64_t lead = v.format_tag == kFormatImaAdpcm ? 144ull * v.channels : 256ull * v.block_align;
        st32(w[2], v.bytes ? static_cast<uint32_t>((play + lead) % v.bytes) : 0u);
    }
    return kDsOk;
}

uint32_t op_lock(DSoundVoice& v, const uint32_t* w) {
    for (int i = 3; i <= 6; ++i)
        if (!detail::out_pointer_ok(w[i])) return detail::bad_pointer(kHookLock, w[i]);
    uint32_t offset = w[1], bytes = w[2];
    const uint32_t flags = w[7];
    if (dsound_log_level() == '3') {
        const uint64_t now = platform::monotonic_ns();
        if (g_lock_log_start_ns == 0) g_lock_log_start_ns = now;
        std::printf("[DSOUND] %08X lock %u+%u (flags %X), playing at %u, %.3f s\n", v.object, offset, bytes, flags,
                    play_bytes(v), double(now - g_lock_log_start_ns) / 1e9);
    }
    if (flags & 2) bytes = v.bytes;
    if (flags & 1) offset = play_bytes(v);
    const uint32_t b = v.bytes;
    if (b == 0) return kDsErrFail;
    // Mended: a voice whose sample memory could not be had handed out guest
    // address 0 + offset -> E_OUTOFMEMORY.
    if (v.data == 0) return kDsErrOutOfMemory;
    const uint32_t o = offset % b;
    const uint32_t m = std::min(b, bytes);
    const uint32_t r = std::min(b - o, m);
    if (w[3]) st32(w[3], v.data + o);
    if (w[4]) st32(w[4], r);
    if (w[5]) st32(w[5], b - o < m ? v.data : 0u);
    if (w[6]) st32(w[6], m - r);
    return kDsOk;
}

uint32_t op_release(DSoundVoice& v) {
    const int32_t before = v.references--;
    if (before > 1) return static_cast<uint32_t>(v.references);
    dsound_voice_release_memory(v);
    dsound_mixer_state().free_objects.push_back(v.object);
    dsound_voice_erase(v);
    return kDsOk;
}

uint32_t op_set_buffer_data(DSoundVoice& v, const uint32_t* w) {
    uint32_t data = w[1];
    const uint32_t bytes = w[2];
    if (data == v.data && bytes == v.bytes) return kDsOk;
    bool silent = false;
    // Mended: sample memory outside guest RAM and the contiguous window was
    // read by the mixing pass -> the voice keeps its size but no data, and
    // stays silent.
    if (data != 0 && !detail::sample_range_ok(data, bytes)) {
        detail::report_bad_pointer(kHookSetBufferData, data);
        silent = true;
    }
    if (v.own_memory != 0 && (silent || data != v.own_memory)) dsound_voice_release_memory(v);
    if (silent)
        data = 0;
    else if (data == 0 && bytes != 0)
        data = dsound_voice_alloc_memory(v, bytes);
    v.data = data;
    v.bytes = bytes;
    v.loop_length = bytes;
    v.loop_start = 0;
    v.position = 0.0;
    v.adpcm_block[0] = v.adpcm_block[1] = -1;
    return kDsOk;
}

uint32_t op_set_loop_region(DSoundVoice& v, const uint32_t* w) {
    const uint32_t start = w[1], length = w[2];
    if (v.bytes < start || v.bytes - start < length) return kDsErrInvalidParam;
    v.loop_start = start;
    v.loop_length = length ? length : v.bytes - start;
    return kDsOk;
}

uint32_t op_set_filter(DSoundVoice& v, const uint32_t* w) {
    const uint32_t desc = w[1];
    if (desc != 0 && !detail::guest_range_ok(desc, 16)) return detail::bad_pointer(kHookSetFilter, desc);
    uint32_t mode = 0, word8 = 0, word12 = 0;
    if (desc) {
        mode = ld32(desc);
        word8 = ld32(desc + 8);
        word12 = ld32(desc + 12);
        v.filter_on = mode == 1;
        if (mode == 1) {
            const int16_t c0 = lds16(desc + 8);
            const uint16_t c1 = ld16(desc + 12);
            v.filter_frequency = std::clamp(static_cast<float>(std::exp2(c0 / 4096.0)), 0.003906f, 1.0f);
            v.filter_damping = std::clamp(static_cast<float>(c1 / 32768.0), 0.079407f, 1.0f);
            v.filter_input_gain = std::sqrt(v.filter_damping * 0.5f + 0.01f);
        }
    } else {
        v.filter_on = 0;
    }
    if (dsound_log_level())
        std::printf("[DSOUND] %08X filter mode %u: %08X %08X\n", v.object, mode, word8, word12);
    return kDsOk;
}

uint32_t op_set_mix_bins(DSoundVoice& v, const uint32_t* w) {
    if (!bin_list_ok(w[1], kVoiceMaxBins)) return detail::bad_pointer(kHookSetMixBins, w[1]);
    dsound_voice_set_bins(v, w[1]);
    if (dsound_log_level()) {
        std::printf("[DSOUND] %08X bins:", v.object);
        for (uint32_t i = 0; i < v.bin_count; ++i) std::printf(" %u@%d", v.bins[i], v.bin_volumes[v.bins[i]]);
        std::printf("\n");
    }
    return kDsOk;
}

}  // namespace

// --- Voice helpers -----------------------------------------------------------

DSoundVoice* dsound_voice_find(uint32_t object) {
    DSoundVoiceMap& voices = dsound_mixer_state().voices;
    auto it = voices.find(object);
    return it == voices.end() ? nullptr : it->second.get();
}

uint32_t dsound_voice_alloc_memory(DSoundVoice& v, uint32_t bytes) {
    DSoundMemoryCache& cache = dsound_mixer_state().memory_cache;
    uint32_t block = 0, size = 0;
    // lower_bound finds the first of the smallest fitting size; equal keys keep
    // their insertion order, so that is the one returned first.
    auto it = cache.lower_bound(bytes);
    if (it != cache.end()) {
        size = it->first;
        block = it->second;
        cache.erase(it);
    } else {
        block = xbox_HeapAlloc(bytes, 16);
        size = block ? bytes : 0;
    }
    if (block) guest::fill(block, 0, bytes);
    v.own_memory = block;
    v.own_size = block ? size : 0;
    return block;
}

void dsound_voice_release_memory(DSoundVoice& v) {
    if (v.own_memory != 0) dsound_mixer_state().memory_cache.emplace(v.own_size, v.own_memory);
    v.own_memory = 0;
    v.own_size = 0;
}

void dsound_voice_set_bins(DSoundVoice& v, uint32_t list) {
    v.bin_count = 0;
    if (list == 0) return;
    const uint32_t count = ld32(list);
    if (count == 0) return;
    const uint32_t pairs = ld32(list + 4);
    const uint32_t n = std::min(count, kVoiceMaxBins);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t bin = ld32(pairs + kBinPairBytes * i) & 31;
        v.bins[i] = static_cast<uint8_t>(bin);
        v.bin_volumes[bin] = static_cast<int32_t>(ld32(pairs + kBinPairBytes * i + 4));
    }
    v.bin_count = static_cast<uint8_t>(n);
}

void dsound_voice_set_bin_volumes(DSoundVoice& v, uint32_t list) {
    if (list == 0) return;
    const uint32_t count = ld32(list);
    if (count == 0) return;
    const uint32_t pairs = ld32(list + 4);
    const uint32_t n = std::min(count, kMixBinCount);
    for (uint32_t i = 0; i < n; ++i)
        v.bin_volumes[ld32(pairs + kBinPairBytes * i) & 31] = static_cast<int32_t>(ld32(pairs + kBinPairBytes * i + 4));
}

void dsound_voice_erase(DSoundVoice& v) { dsound_mixer_state().voices.erase(v.object); }

// --- Operations ----------------------------------------------------------------

namespace detail {

void reset_lock_log_clock() { g_lock_log_start_ns = 0; }

uint32_t op_create_sound_buffer(const uint32_t* w) {
    const uint32_t desc = w[1], out = w[2];
    // Every pointer is checked before anything changes.
    if (!guest_range_ok(desc, 20)) return bad_pointer(kHookCreateSoundBuffer, desc);
    if (!out_pointer_ok(out)) return bad_pointer(kHookCreateSoundBuffer, out);
    const uint32_t flags = ld32(desc + 4), buffer_bytes = ld32(desc + 8);
    const uint32_t format = ld32(desc + 12), bins = ld32(desc + 16);
    if (format != 0 && !guest_range_ok(format, 16)) return bad_pointer(kHookCreateSoundBuffer, format);
    if (!bin_list_ok(bins, kVoiceMaxBins)) return bad_pointer(kHookCreateSoundBuffer, bins);

    dsound_mixer_open_output();
    DSoundMixerState& s = dsound_mixer_state();
    uint32_t object = 0;
    if (!s.free_objects.empty()) {
        object = s.free_objects.back();
        s.free_objects.pop_back();
    } else {
        object = xbox_HeapAlloc(kObjectBytes, 16);
    }
    if (object == 0) return kDsErrOutOfMemory;
    guest::fill(object, 0, kObjectBytes);
    std::unique_ptr<DSoundVoice>& slot = s.voices[object];
    if (!slot) slot = std::make_unique<DSoundVoice>();
    DSoundVoice& v = *slot;
    reset_voice(v, object);

    if (format != 0) {
        v.format_tag = ld16(format + 0);
        const uint16_t channels = ld16(format + 2);
        v.channels = channels == 0 ? 1 : std::min<uint16_t>(channels, 2);
        v.sample_rate = ld32(format + 4);
        const uint16_t align = ld16(format + 12);
        v.block_align = align == 0 ? 1 : align;
        v.bits = ld16(format + 14);
        if (v.format_tag != kFormatPcm && v.format_tag != kFormatImaAdpcm)
            std::printf("[DSOUND] format %X not supported\n", v.format_tag);
        if (channels > 2) std::printf("[DSOUND] %u channels: the first two play\n", channels);
    }
    if (bins != 0) dsound_voice_set_bins(v, bins);
    v.is_3d = (flags & kFlag3d) != 0;
    v.headroom = (flags & kFullHeadroomFlags) ? 1.0f : kDefaultHeadroom;
    if (buffer_bytes != 0) {
        v.data = dsound_voice_alloc_memory(v, buffer_bytes);
        v.bytes = v.loop_length = buffer_bytes;
    }
    if (out) st32(out, object);
    if (dsound_log_level())
        std::printf("[DSOUND] buffer %08X: flags %X, %u bytes, format %X %u ch %u Hz, %u bins\n", object, flags,
                    buffer_bytes, v.format_tag, v.channels, v.sample_rate, v.bin_count);
    return kDsOk;
}

uint32_t op_buffer(uint32_t operation, DSoundVoice& v, const uint32_t* w) {
    switch (operation) {
    case kHookGetCurrentPosition: return op_get_current_position(v, w);
    case kHookGetStatus:
        if (!out_pointer_ok(w[1])) return bad_pointer(operation, w[1]);
        if (w[1]) st32(w[1], v.playing ? 1u + 4u * v.looping : 0u);
        return kDsOk;
    case kHookLock: return op_lock(v, w);
    case kHookPlay:
        v.playing = 1;
        v.looping = w[3] & 1;
        if (w[3] & 2) v.position = 0.0;
        return kDsOk;
    case kHookBufferRelease: return op_release(v);
    case kHookSetBufferData: return op_set_buffer_data(v, w);
    case kHookSetCurrentPosition: v.position = double(dsound_voice_frames_from_bytes(v, w[1])); return kDsOk;
    case kHookSetDistanceFactor: v.distance_factor = f32_of(w[1]); return kDsOk;
    case kHookSetFilter: return op_set_filter(v, w);
    case kHookSetFrequency: v.frequency = w[1]; return kDsOk;
    case kHookSetHeadroom: v.headroom = w[1] > 9999 ? 0.0f : gain_of(-double(w[1])); return kDsOk;
    case kHookSetLoopRegion: return op_set_loop_region(v, w);
    case kHookSetMaxDistance: v.max_distance = f32_of(w[1]); return kDsOk;
    case kHookSetMinDistance: {
        const float d = f32_of(w[1]);
        v.min_distance = d < 1e-6f ? 1e-6f : d;
        return kDsOk;
    }
    case kHookSetMixBinVolumes:
        if (!bin_list_ok(w[1], kMixBinCount)) return bad_pointer(operation, w[1]);
        dsound_voice_set_bin_volumes(v, w[1]);
        return kDsOk;
    case kHookSetMixBins: return op_set_mix_bins(v, w);
    case kHookSetPosition:
        for (int i = 0; i < 3; ++i) v.position3d[i] = f32_of(w[1 + i]);
        return kDsOk;
    case kHookSetRolloffFactor: v.rolloff = f32_of(w[1]); return kDsOk;
    case kHookSetVelocity:
        for (int i = 0; i < 3; ++i) v.velocity[i] = f32_of(w[1 + i]);
        return kDsOk;
    case kHookSetVolume: {
        const int32_t level = static_cast<int32_t>(w[1]);
        v.volume = level < -9999 ? 0.0f : gain_of(level);
        if (dsound_log_level() == '2') std::printf("[DSOUND] %08X volume %d\n", v.object, level);
        return kDsOk;
    }
    case kHookStop: v.playing = 0; return kDsOk;
    case kHookStopEx:
        if (w[3] & 2)
            v.looping = 0;
        else
            v.playing = 0;
        return kDsOk;
    case kHookUnlock: return kDsOk;
    default: return kDsErrFail;
    }
}

}  // namespace detail
}  // namespace audio
