// The host mixer's dispatcher, called directly with argument words: voice
// records, Lock and loop regions, Release and object reuse, the memory cache,
// the volume, headroom and filter mappings, the effects descriptor, and the
// checks on every guest pointer it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/apu_standins.h"
#include "audio/dsound_hooks.h"
#include "audio/mixer.h"
#include "audio/mixer_internal.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "support/memory_layout_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;
using guest::ld32;
using guest::st16;
using guest::st32;

class DispatchTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        ASSERT_EQ(init_layout(code_page_image()), 1);
        dsound_mixer_reset_for_tests();
        apu_set_paused(true);  // voices stand still whatever the output thread does
        out_ = xbox_HeapAlloc(64, 16);
        desc_ = xbox_HeapAlloc(32, 16);
        format_ = xbox_HeapAlloc(32, 16);
        ASSERT_TRUE(out_ && desc_ && format_);
    }
    void TearDown() override {
        dsound_mixer_reset_for_tests();
        apu_set_paused(false);
        MemoryLayoutFixture::TearDown();
    }

    static uint32_t call(uint32_t op, std::vector<uint32_t> words) {
        words.resize(8, 0);
        uint32_t result = 0xDEADBEEF;
        EXPECT_TRUE(dsound_mixer_call(op, DSoundHookTable[op].guest_address, words.data(), &result));
        return result;
    }

    // A buffer of the given format and size (0: no sample memory); its object.
    uint32_t create(uint32_t bytes, uint16_t tag = kFormatPcm, uint16_t channels = 1, uint16_t bits = 16,
                    uint16_t align = 2, uint32_t flags = 0) {
        st32(desc_ + 4, flags);
        st32(desc_ + 8, bytes);
        st32(desc_ + 12, format_);
        st32(desc_ + 16, 0);
        st16(format_ + 0, tag);
        st16(format_ + 2, channels);
        st32(format_ + 4, 48000);
        st16(format_ + 12, align);
        st16(format_ + 14, bits);
        st32(out_, 0);
        EXPECT_EQ(call(kHookCreateSoundBuffer, {0, desc_, out_}), kDsOk);
        return ld32(out_);
    }
    static DSoundVoice& voice(uint32_t object) {
        DSoundVoice* v = dsound_voice_find(object);
        EXPECT_NE(v, nullptr);
        static DSoundVoice none;
        return v ? *v : none;
    }

    testing_support::ScopedEnv no_device_{{"VLK_AUDIO", "0"}};
    uint32_t out_ = 0, desc_ = 0, format_ = 0;
};

TEST_F(DispatchTest, NewVoiceTakesTheDescriptionAndDefaults) {
    const struct {
        const char* what;
        uint16_t tag, channels, bits, align;
        uint32_t flags;
        uint16_t want_channels, want_align;
        uint8_t want_3d;
        float want_headroom;
    } cases[] = {
        {"16-bit mono", kFormatPcm, 1, 16, 2, 0, 1, 2, 0, 0.5011872f},
        {"6 channels play their first two", kFormatPcm, 6, 16, 12, 0, 2, 12, 0, 0.5011872f},
        {"0 channels and align 0", kFormatPcm, 0, 8, 0, 0, 1, 1, 0, 0.5011872f},
        {"3D (0x10 is a full-headroom flag)", kFormatImaAdpcm, 1, 4, 36, 0x10, 1, 36, 1, 1.0f},
        {"other flags keep -6 dB", kFormatPcm, 1, 16, 2, 0x1, 1, 2, 0, 0.5011872f},
        {"full-headroom flag", kFormatPcm, 2, 16, 4, 0x2000, 2, 4, 0, 1.0f},
        {"full-headroom flag with 3D", kFormatPcm, 1, 16, 2, 0x80010, 1, 2, 1, 1.0f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ::testing::internal::CaptureStdout();
        const uint32_t obj = create(0x1000, k.tag, k.channels, k.bits, k.align, k.flags);
        ::testing::internal::GetCapturedStdout();
        const DSoundVoice& v = voice(obj);
        EXPECT_EQ(v.object, obj);
        EXPECT_EQ(v.channels, k.want_channels);
        EXPECT_EQ(v.block_align, k.want_align);
        EXPECT_EQ(v.is_3d, k.want_3d);
        EXPECT_FLOAT_EQ(v.headroom, k.want_headroom);
        EXPECT_EQ(v.bytes, 0x1000u);
        EXPECT_EQ(v.loop_length, 0x1000u);
        EXPECT_NE(v.data, 0u);
        EXPECT_EQ(v.data, v.own_memory);
        EXPECT_EQ(v.references, 1);
        EXPECT_FLOAT_EQ(v.volume, 1.0f);
        EXPECT_FLOAT_EQ(v.min_distance, 1.0f);
        EXPECT_FLOAT_EQ(v.max_distance, 1e9f);
        EXPECT_EQ(v.adpcm_block[0], -1);
        EXPECT_EQ(v.adpcm_block[1], -1);
        EXPECT_EQ(v.playing, 0);
    }
}

// The dispatcher's edge cases, one scenario per row on a fresh 0x1000-byte
// 16-bit mono buffer: calls, then what the guest reads back.
TEST_F(DispatchTest, BufferOperationEdgeCases) {
    struct Call {
        uint32_t op;
        std::vector<uint32_t> words;  // word 0 (the object) is filled in
        uint32_t result;
    };
    // Out-pointer words: out_ + 0 .. out_ + 28.
    const uint32_t o = out_;
    constexpr uint32_t kData = 0xFFFF0000;  // stands for the voice's data address
    struct Case {
        const char* what;
        std::vector<Call> calls;
        std::vector<std::pair<uint32_t, uint32_t>> reads;  // guest word, value (kData + n: data + n)
    };
    const std::vector<Case> cases = {
        {"status of a looping playing buffer",
         {{kHookPlay, {0, 0, 0, 1}, 0}, {kHookGetStatus, {0, o}, 0}},
         {{o, 5}}},
        {"status of a stopped buffer",
         {{kHookPlay, {0, 0, 0, 1}, 0}, {kHookStop, {0}, 0}, {kHookGetStatus, {0, o}, 0}},
         {{o, 0}}},
        {"Play with flags 2 restarts at 0",
         {{kHookSetCurrentPosition, {0, 2000}, 0}, {kHookPlay, {0, 0, 0, 2}, 0},
          {kHookGetCurrentPosition, {0, o, 0}, 0}},
         {{o, 0}}},
        {"Play with flags 0 resumes where Stop left",
         {{kHookSetCurrentPosition, {0, 2000}, 0}, {kHookPlay, {0, 0, 0, 0}, 0}, {kHookStop, {0}, 0},
          {kHookPlay, {0, 0, 0, 0}, 0}, {kHookGetCurrentPosition, {0, o, o + 4}, 0}},
         {{o, 2000}, {o + 4, (2000 + 512) % 0x1000}}},
        {"write cursor wraps",
         {{kHookSetCurrentPosition, {0, 0xF00}, 0}, {kHookGetCurrentPosition, {0, o, o + 4}, 0}},
         {{o, 0xF00}, {o + 4, 0x100}}},
        {"Lock that wraps",
         {{kHookLock, {0, 0xF00, 0x800, o, o + 4, o + 8, o + 12, 0}, 0}},
         {{o, kData + 0xF00}, {o + 4, 0x100}, {o + 8, kData}, {o + 12, 0x700}}},
        {"Lock of the whole buffer (flags 2)",
         {{kHookLock, {0, 0, 5, o, o + 4, o + 8, o + 12, 2}, 0}},
         {{o, kData}, {o + 4, 0x1000}, {o + 8, 0}, {o + 12, 0}}},
        {"Lock from the play position (flags 1), offset beyond the size",
         {{kHookSetCurrentPosition, {0, 0x200}, 0}, {kHookLock, {0, 0x5000, 0x100, o, o + 4, o + 8, o + 12, 1}, 0}},
         {{o, kData + 0x200}, {o + 4, 0x100}, {o + 8, 0}, {o + 12, 0}}},
        {"Lock offset taken modulo the size",
         {{kHookLock, {0, 0x1F00, 0x100, o, o + 4, 0, 0, 0}, 0}},
         {{o, kData + 0xF00}, {o + 4, 0x100}}},
        {"loop region that does not fit",
         {{kHookSetLoopRegion, {0, 0x800, 0x900}, kDsErrInvalidParam}, {kHookSetLoopRegion, {0, 0x1001, 0}, kDsErrInvalidParam}},
         {}},
        {"SetBufferData to the same memory keeps the position",
         {{kHookSetCurrentPosition, {0, 0x40}, 0}, {kHookSetBufferData, {0, kData, 0x1000}, 0},
          {kHookGetCurrentPosition, {0, o, 0}, 0}},
         {{o, 0x40}}},
        {"SetBufferData to other memory restarts",
         {{kHookSetCurrentPosition, {0, 0x40}, 0}, {kHookSetBufferData, {0, 0x100000, 0x800}, 0},
          {kHookGetCurrentPosition, {0, o, 0}, 0}, {kHookLock, {0, 0, 0, o + 4, o + 8, 0, 0, 2}, 0}},
         {{o, 0}, {o + 4, 0x100000}, {o + 8, 0x800}}},
        {"unknown object",
         {{kHookGetStatus, {1, o}, kDsErrFail}},
         {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        dsound_mixer_reset_for_tests();
        const uint32_t obj = create(0x1000);
        const uint32_t data = voice(obj).data;
        ASSERT_NE(data, 0u);
        guest::fill(out_, 0xEE, 64);
        for (const Call& c : k.calls) {
            std::vector<uint32_t> w = c.words;
            if (w[0] == 0) w[0] = obj;
            for (size_t i = 1; i < w.size(); ++i)
                if (w[i] == kData) w[i] = data;
            EXPECT_EQ(call(c.op, w), c.result) << DSoundHookTable[c.op].name;
        }
        for (const auto& [where, value] : k.reads) {
            const uint32_t want = value >= kData ? data + (value - kData) : value;
            EXPECT_EQ(ld32(where), want) << "word at +" << (where - out_);
        }
    }
}

TEST_F(DispatchTest, LoopRegionLengthZeroLoopsToTheEnd) {
    const uint32_t obj = create(0x1000);
    EXPECT_EQ(call(kHookSetLoopRegion, {obj, 0x800, 0}), kDsOk);
    EXPECT_EQ(voice(obj).loop_start, 0x800u);
    EXPECT_EQ(voice(obj).loop_length, 0x800u);
    EXPECT_EQ(call(kHookSetLoopRegion, {obj, 0x1000, 0}), kDsOk);  // empty loop at the end fits
    EXPECT_EQ(voice(obj).loop_length, 0u);
    EXPECT_EQ(call(kHookSetLoopRegion, {obj, 0x800, 0x900}), kDsErrInvalidParam);
    EXPECT_EQ(voice(obj).loop_start, 0x1000u) << "a refused region changes nothing";
}

TEST_F(DispatchTest, ReleaseCountsReferencesAndReusesTheObject) {
    const uint32_t obj = create(0x1000);
    voice(obj).references = 2;
    EXPECT_EQ(call(kHookBufferRelease, {obj}), 1u);
    EXPECT_NE(dsound_voice_find(obj), nullptr);
    EXPECT_EQ(call(kHookBufferRelease, {obj}), 0u);
    EXPECT_EQ(dsound_voice_find(obj), nullptr);
    EXPECT_EQ(call(kHookBufferRelease, {obj}), kDsErrFail);
    // The game scribbled on its freed object; the reused one comes back zeroed.
    st32(obj + 60, 0x55555555);
    const uint32_t again = create(0x400);
    EXPECT_EQ(again, obj);
    EXPECT_EQ(ld32(again + 60), 0u);
    EXPECT_EQ(voice(again).references, 1);
    EXPECT_EQ(voice(again).bytes, 0x400u);
}

// Freed sample memory goes to the cache; a new voice takes the smallest block
// that fits, the one returned first among equal sizes, else fresh heap.
TEST_F(DispatchTest, MemoryCacheGivesTheSmallestFittingBlock) {
    const uint32_t a = create(0x3000), b = create(0x1000), c = create(0x2000), d = create(0x2000);
    const uint32_t mem_a = voice(a).data, mem_b = voice(b).data, mem_c = voice(c).data, mem_d = voice(d).data;
    for (uint32_t obj : {a, b, d, c}) EXPECT_EQ(call(kHookBufferRelease, {obj}), 0u);
    guest::fill(mem_d, 0x77, 0x2000);
    const struct {
        uint32_t bytes;
        uint32_t block;
        uint32_t own_size;
    } cases[] = {
        {0x1800, mem_d, 0x2000},  // d was returned before c
        {0x1800, mem_c, 0x2000},
        {0x800, mem_b, 0x1000},
        {0x3000, mem_a, 0x3000},
    };
    for (const auto& k : cases) {
        const uint32_t obj = create(k.bytes);
        EXPECT_EQ(voice(obj).data, k.block) << std::hex << k.bytes;
        EXPECT_EQ(voice(obj).own_size, k.own_size);
        EXPECT_EQ(voice(obj).bytes, k.bytes);
        // The part the voice uses is zeroed.
        std::vector<uint8_t> bytes(k.bytes);
        guest::copy_out(bytes.data(), k.block, k.bytes);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(k.bytes));
    }
    EXPECT_TRUE(dsound_mixer_state().memory_cache.empty());
    const uint32_t fresh = create(0x100);
    for (uint32_t m : {mem_a, mem_b, mem_c, mem_d}) EXPECT_NE(voice(fresh).data, m);
}

TEST_F(DispatchTest, GameMemoryIsNotCachedButOwnMemoryIs) {
    const uint32_t obj = create(0x1000);
    const uint32_t own = voice(obj).data;
    EXPECT_EQ(call(kHookSetBufferData, {obj, 0x100000, 0x2000}), kDsOk);
    EXPECT_EQ(voice(obj).own_memory, 0u);
    ASSERT_EQ(dsound_mixer_state().memory_cache.size(), 1u);
    EXPECT_EQ(dsound_mixer_state().memory_cache.begin()->second, own);
    // Data 0 with a size: fresh own memory (from the cache).
    EXPECT_EQ(call(kHookSetBufferData, {obj, 0, 0x800}), kDsOk);
    EXPECT_EQ(voice(obj).data, own);
    EXPECT_EQ(voice(obj).own_size, 0x1000u);
    EXPECT_EQ(call(kHookBufferRelease, {obj}), 0u);
    EXPECT_EQ(dsound_mixer_state().memory_cache.size(), 1u);
}

// Volume and headroom against their closed forms in decibels.
TEST_F(DispatchTest, VolumeAndHeadroomMappings) {
    const uint32_t obj = create(0x100);
    const struct {
        uint32_t op;
        int32_t word;
        float gain;
    } cases[] = {
        {kHookSetVolume, 0, 1.0f},
        {kHookSetVolume, -600, 0.50118723f},
        {kHookSetVolume, -2000, 0.1f},
        {kHookSetVolume, -9999, 1.0011519e-05f},
        {kHookSetVolume, -10000, 0.0f},
        {kHookSetVolume, INT32_MIN, 0.0f},
        {kHookSetHeadroom, 0, 1.0f},
        {kHookSetHeadroom, 600, 0.50118723f},
        {kHookSetHeadroom, 9999, 1.0011519e-05f},
        {kHookSetHeadroom, 10000, 0.0f},
        {kHookSetHeadroom, -1, 0.0f},  // an unsigned word: far above 9999
    };
    for (const auto& k : cases) {
        EXPECT_EQ(call(k.op, {obj, static_cast<uint32_t>(k.word)}), kDsOk);
        const float got = k.op == kHookSetVolume ? voice(obj).volume : voice(obj).headroom;
        if (k.gain == 0.0f)
            EXPECT_EQ(got, 0.0f) << k.word;
        else
            EXPECT_NEAR(got, k.gain, k.gain * 1e-6f) << k.word;
    }
}

TEST_F(DispatchTest, FilterDescriptionMapping) {
    const uint32_t obj = create(0x100);
    const uint32_t f = xbox_HeapAlloc(16, 16);
    const struct {
        uint32_t mode;
        int16_t c0;
        uint16_t c1;
        bool on;
        float frequency, damping;
    } cases[] = {
        {1, 0, 32768, true, 1.0f, 1.0f},
        {1, -4096, 16384, true, 0.5f, 0.5f},
        {1, -32768, 0, true, 0.00390625f, 0.079407f},  // 2^-8 stays; 0 clamps up
        {1, 4096, 65535, true, 1.0f, 1.0f},          // 2 and 2 clamp down
        {1, -8192, 8192, true, 0.25f, 0.25f},
        {0, -4096, 16384, false, 0.25f, 0.25f},      // other modes only switch off
        {2, 0, 0, false, 0.25f, 0.25f},
    };
    for (const auto& k : cases) {
        st32(f, k.mode);
        st32(f + 8, static_cast<uint16_t>(k.c0));
        st32(f + 12, k.c1);
        EXPECT_EQ(call(kHookSetFilter, {obj, f}), kDsOk);
        const DSoundVoice& v = voice(obj);
        EXPECT_EQ(v.filter_on, k.on) << k.mode << " " << k.c0;
        EXPECT_FLOAT_EQ(v.filter_frequency, k.frequency) << k.c0;
        EXPECT_FLOAT_EQ(v.filter_damping, k.damping) << k.c1;
        EXPECT_FLOAT_EQ(v.filter_input_gain * v.filter_input_gain, v.filter_damping * 0.5f + 0.01f);
    }
    st32(f, 1);
    EXPECT_EQ(call(kHookSetFilter, {obj, f}), kDsOk);
    EXPECT_EQ(voice(obj).filter_on, 1);
    EXPECT_EQ(call(kHookSetFilter, {obj, 0}), kDsOk);
    EXPECT_EQ(voice(obj).filter_on, 0) << "no description switches the filter off";
}

TEST_F(DispatchTest, MixBinListsSetBinsAndVolumes) {
    const uint32_t obj = create(0x100);
    const uint32_t list = xbox_HeapAlloc(16 + 8 * 40, 16);
    auto set_list = [&](std::vector<std::pair<uint32_t, int32_t>> pairs) {
        st32(list, static_cast<uint32_t>(pairs.size()));
        st32(list + 4, list + 16);
        for (size_t i = 0; i < pairs.size(); ++i) {
            st32(list + 16 + 8 * uint32_t(i), pairs[i].first);
            st32(list + 20 + 8 * uint32_t(i), static_cast<uint32_t>(pairs[i].second));
        }
    };
    // Ten pairs: only eight bins are kept; bin numbers are taken modulo 32.
    std::vector<std::pair<uint32_t, int32_t>> ten;
    for (uint32_t i = 0; i < 10; ++i) ten.push_back({i == 3 ? 35u : i, -100 * int32_t(i)});
    set_list(ten);
    EXPECT_EQ(call(kHookSetMixBins, {obj, list}), kDsOk);
    DSoundVoice& v = voice(obj);
    ASSERT_EQ(v.bin_count, 8);
    const uint8_t want_bins[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v.bins[i], want_bins[i]);
    EXPECT_EQ(v.bin_volumes[3], -300);
    EXPECT_EQ(v.bin_volumes[8], 0) << "pairs beyond eight are not read";
    // Volumes: up to 32 pairs, the bin list stays.
    set_list({{8, -50}, {33, -70}});
    EXPECT_EQ(call(kHookSetMixBinVolumes, {obj, list}), kDsOk);
    EXPECT_EQ(v.bin_count, 8);
    EXPECT_EQ(v.bin_volumes[8], -50);
    EXPECT_EQ(v.bin_volumes[1], -70);
    // An empty or absent list: no bins, volumes kept.
    set_list({});
    EXPECT_EQ(call(kHookSetMixBins, {obj, list}), kDsOk);
    EXPECT_EQ(v.bin_count, 0);
    EXPECT_EQ(v.bin_volumes[8], -50);
    EXPECT_EQ(call(kHookSetMixBins, {obj, 0}), kDsOk);
    EXPECT_EQ(call(kHookSetMixBinVolumes, {obj, 0}), kDsOk);
}

TEST_F(DispatchTest, PositionsConvertBytesAndFramesByFormat) {
    // ADPCM stereo: 72 bytes per 64 frames; the write cursor leads by four
    // blocks (144 x channels bytes).
    const uint32_t obj = create(72 * 100, kFormatImaAdpcm, 2, 4, 72);
    EXPECT_EQ(call(kHookSetCurrentPosition, {obj, 72 * 10 + 50}), kDsOk);
    EXPECT_DOUBLE_EQ(voice(obj).position, 640.0);
    voice(obj).position = 700.5;  // mid-block: the play cursor is the block start
    EXPECT_EQ(call(kHookGetCurrentPosition, {obj, out_, out_ + 4}), kDsOk);
    EXPECT_EQ(ld32(out_), 720u);
    EXPECT_EQ(ld32(out_ + 4), 720u + 288u);
    voice(obj).position = 99 * 64;
    EXPECT_EQ(call(kHookGetCurrentPosition, {obj, out_, out_ + 4}), kDsOk);
    EXPECT_EQ(ld32(out_ + 4), (99u * 72 + 288) % 7200);
    // A buffer without bytes: write cursor 0, Lock refused.
    const uint32_t empty = create(0);
    EXPECT_EQ(call(kHookGetCurrentPosition, {empty, out_, out_ + 4}), kDsOk);
    EXPECT_EQ(ld32(out_ + 4), 0u);
    EXPECT_EQ(call(kHookLock, {empty, 0, 16, out_, out_ + 4, 0, 0, 0}), kDsErrFail);
}

// The effects image: a and b at +2052 and +2060 move the effect list by
// 4 (a + b); each field read only when the image holds it.
TEST_F(DispatchTest, EffectsDescriptorFromSyntheticAndTruncatedImages) {
    const uint32_t kImageBytes = 8192;
    const uint32_t image = xbox_HeapAlloc(kImageBytes, 16);
    const uint32_t a = 3, b = 5, base = 4 * (a + b);
    st32(image + 2052, a);
    st32(image + 2060, b);
    st32(image + base + 2072, 2);        // two effects
    st32(image + base + 2076, 0xABCD);   // copied to descriptor +4
    const uint32_t sizes[2][4] = {{0x100, 10, 64, 0}, {0x40, 0x1000, 63, 65}};
    for (uint32_t i = 0; i < 2; ++i)
        for (uint32_t k = 0; k < 4; ++k) st32(image + base + 2080 + 32 * i + 4 + 8 * k, sizes[i][k]);
    const struct {
        const char* what;
        uint32_t size;
        uint32_t count;
        uint32_t word4;
        uint32_t kept_sizes;  // of the 8, how many come from the image (the rest read 0)
    } cases[] = {
        {"whole image", kImageBytes, 2, 0xABCD, 8},
        {"ends inside the second effect", base + 2080 + 32 + 4 + 8 * 2 + 3, 2, 0xABCD, 6},
        {"ends before the descriptor word", base + 2079, 2, 0, 0},
        {"ends before the count", base + 2075, 0, 0, 0},
        {"ends before b: the list starts at 2072", 2063, 0, 0, 0},
        {"empty image", 0, 0, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        st32(out_, 0);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(call(kHookDownloadEffectsImage, {0, image, k.size, 0, out_}), kDsOk);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("effects image: " + std::to_string(k.count) + " effects"), std::string::npos) << log;
        const uint32_t desc = ld32(out_);
        ASSERT_NE(desc, 0u);
        EXPECT_EQ(ld32(desc), k.count);
        EXPECT_EQ(ld32(desc + 4), k.word4);
        for (uint32_t i = 0; i < k.count; ++i) {
            for (uint32_t j = 0; j < 4; ++j) {
                const uint32_t want = i * 4 + j < k.kept_sizes ? sizes[i][j] : 0;
                const uint32_t block = ld32(desc + 8 + 32 * i + 8 * j);
                EXPECT_EQ(ld32(desc + 12 + 32 * i + 8 * j), want) << i << "/" << j;
                ASSERT_NE(block, 0u);
                // A zeroed block of at least max(size, 64) bytes.
                EXPECT_GE(uint64_t(xbox_HeapBytesFrom(block)), std::max<uint64_t>(want, 64));
                EXPECT_EQ(ld32(block), 0u);
            }
        }
    }
    // Counts above 64 are cut to 64.
    st32(image + base + 2072, 1000);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call(kHookDownloadEffectsImage, {0, image, kImageBytes, 0, 0}), kDsOk);
    ::testing::internal::GetCapturedStdout();
    // The bounds are 64-bit sums: a + b that wraps 32 bits must not bring the
    // count back to +2072 of the image.
    st32(image + 2072, 7);
    st32(image + 2052, 0x40000000);
    st32(image + 2060, 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call(kHookDownloadEffectsImage, {0, image, 0xFFFFFFFF, 0, out_}), kDsOk);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ld32(ld32(out_)), 0u);
}

// Guest pointers: a null out-pointer is skipped, an unmapped one drops the
// call with E_FAIL and leaves everything as it was.
TEST_F(DispatchTest, GuestPointersAreCheckedBeforeUse) {
    const uint32_t obj = create(0x1000);
    voice(obj).playing = 1;
    voice(obj).position = 16;
    constexpr uint32_t kUnmapped = 0x0C000000;  // above the 64 MB of RAM
    // A refused DirectSoundCreate makes no device object.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(kHookDirectSoundCreate, {0, 0xFFFFFFFE, 0}), kDsErrFail);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dsound_mixer_state().device_object, 0u);
    EXPECT_EQ(dsound_bad_pointer_count(), 1u);
    // Null out-pointers: the call succeeds and writes nothing.
    EXPECT_EQ(call(kHookGetStatus, {obj, 0}), kDsOk);
    EXPECT_EQ(call(kHookGetSpeakerConfig, {0, 0}), kDsOk);
    EXPECT_EQ(call(kHookGetCurrentPosition, {obj, 0, 0}), kDsOk);
    EXPECT_EQ(call(kHookDirectSoundCreate, {0, 0, 0}), kDsOk);
    EXPECT_EQ(call(kHookLock, {obj, 0, 16, 0, 0, 0, 0, 0}), kDsOk);
    EXPECT_EQ(dsound_bad_pointer_count(), 1u);

    const uint32_t listener = xbox_HeapAlloc(48, 16);
    struct Bad {
        uint32_t op;
        std::vector<uint32_t> words;
    };
    const std::vector<Bad> bad = {
        {kHookGetStatus, {obj, kUnmapped}},
        {kHookGetSpeakerConfig, {0, kUnmapped}},
        {kHookGetCurrentPosition, {obj, out_, kUnmapped}},
        {kHookLock, {obj, 0, 16, out_, out_ + 4, out_ + 8, kUnmapped, 0}},
        {kHookCreateSoundBuffer, {0, kUnmapped, out_}},
        {kHookCreateSoundBuffer, {0, desc_, kUnmapped}},
        {kHookCreateSoundBuffer, {0, 0, out_}},
        {kHookSetFilter, {obj, kUnmapped}},
        {kHookSetMixBins, {obj, kUnmapped}},
        {kHookSetMixBinVolumes, {obj, 0xFFFFFFF8}},
        {kHookSetI3dl2Listener, {0, kUnmapped - 8}},
        {kHookDownloadEffectsImage, {0, kUnmapped, 4096, 0, out_}},
        {kHookDownloadEffectsImage, {0, listener, 4096, 0, kUnmapped}},
    };
    guest::fill(out_, 0xEE, 64);
    const size_t voices = dsound_mixer_state().voices.size();
    const uint32_t device = dsound_mixer_state().device_object;
    ::testing::internal::CaptureStderr();
    for (const Bad& b : bad) {
        std::vector<uint32_t> w = b.words;
        EXPECT_EQ(call(b.op, w), kDsErrFail) << DSoundHookTable[b.op].name;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dsound_bad_pointer_count(), 1 + bad.size());
    EXPECT_EQ(ld32(out_), 0xEEEEEEEEu) << "nothing written through the good pointers";
    EXPECT_EQ(ld32(out_ + 8), 0xEEEEEEEEu);
    EXPECT_EQ(dsound_mixer_state().voices.size(), voices) << "no buffer created";
    EXPECT_EQ(dsound_mixer_state().device_object, device);
    EXPECT_NE(log.find("IDirectSoundBuffer_GetStatus: guest pointer 0C000000"), std::string::npos) << log;
    // Rate-limited: a flood of bad calls writes only a few lines.
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5000; ++i) call(kHookGetStatus, {obj, kUnmapped});
    const std::string flood = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(std::count(flood.begin(), flood.end(), '\n'), 8);
    // A mix-bin list whose pairs lie outside memory is refused as a whole.
    const uint32_t list = xbox_HeapAlloc(16, 16);
    st32(list, 2);
    st32(list + 4, kUnmapped);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(kHookSetMixBins, {obj, list}), kDsErrFail);
    ::testing::internal::GetCapturedStderr();
}

// Sample memory must lie in guest RAM or the contiguous window; a buffer
// given anything else stays silent (no data), and Lock on a voice without
// sample memory refuses instead of handing out address 0 + offset.
TEST_F(DispatchTest, SampleMemoryRangeRuleAndLockWithoutMemory) {
    const uint32_t obj = create(0x1000);
    const struct {
        const char* what;
        uint32_t data, bytes;
        bool kept;
    } cases[] = {
        {"RAM", 0x100000, 0x1000, true},
        {"contiguous window", 0x80100000, 0x1000, true},
        {"runs past the end of RAM", 0x0400F000, 0x2000, false},
        {"GPU aperture", 0xFD000000, 0x100, false},
        {"audio aperture", 0xFE820000, 0x100, false},
        {"wraps 32 bits", 0xFFFFFF00, 0x200, false},
        {"below RAM's first mapped page", 0x100, 0x100, false},
        {"unmapped", 0x0C000000, 0x100, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(call(kHookSetBufferData, {obj, k.data, k.bytes}), kDsOk);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(voice(obj).data, k.kept ? k.data : 0u);
        EXPECT_EQ(voice(obj).bytes, k.bytes);
        EXPECT_EQ(log.empty(), k.kept) << log;
        const uint32_t lock = call(kHookLock, {obj, 0, 0x10, out_, out_ + 4, 0, 0, 0});
        EXPECT_EQ(lock, k.kept ? kDsOk : kDsErrOutOfMemory);
        // Back to a neutral buffer, so the next case is a change.
        EXPECT_EQ(call(kHookSetBufferData, {obj, 0x200000, 0x10}), kDsOk);
    }
}

TEST_F(DispatchTest, DeviceCallsAndListener) {
    const uint32_t out = out_;
    EXPECT_EQ(call(kHookDirectSoundCreate, {0, out, 0}), kDsOk);
    const uint32_t dev = ld32(out);
    ASSERT_NE(dev, 0u);
    EXPECT_EQ(call(kHookDirectSoundCreate, {0, out + 4, 0}), kDsOk);
    EXPECT_EQ(ld32(out + 4), dev) << "one device object for the run";
    EXPECT_EQ(call(kHookDeviceRelease, {dev}), kDsOk);
    EXPECT_EQ(call(kHookGetSpeakerConfig, {dev, out + 8}), kDsOk);
    EXPECT_EQ(ld32(out + 8), dsound_mixer_output_six_channels() ? 0x00010002u : 0u);
    const struct {
        uint32_t bin, value;
        uint8_t want;
    } headroom[] = {{0, 2, 2}, {31, 15, 7}, {32, 3, 0}, {0xFFFFFFFF, 3, 0}};
    for (const auto& k : headroom) {
        EXPECT_EQ(call(kHookSetMixBinHeadroom, {dev, k.bin, k.value}), kDsOk);
        if (k.bin <= 31) { EXPECT_EQ(dsound_mixer_state().bin_headroom[k.bin], k.want); }
    }
    uint32_t words[4];
    const float pos[3] = {1.5f, -2.0f, 1e30f};
    std::memcpy(words + 1, pos, 12);
    words[0] = dev;
    EXPECT_EQ(call(kHookListenerSetPosition, {words[0], words[1], words[2], words[3], 0}), kDsOk);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dsound_mixer_state().listener_position[i], pos[i]);
}

// The listener record as the game lays it out: the word at +8 is not used.
TEST_F(DispatchTest, ListenerRecordIsReadFromItsOffsets) {
    const uint32_t r = xbox_HeapAlloc(48, 16);
    st32(r + 0, static_cast<uint32_t>(-1000));
    st32(r + 4, static_cast<uint32_t>(-100));
    st32(r + 8, 0x7777);
    guest::stf(r + 12, 1.49f);
    guest::stf(r + 16, 0.83f);
    st32(r + 20, static_cast<uint32_t>(-2602));
    guest::stf(r + 24, 0.007f);
    st32(r + 28, 200);
    guest::stf(r + 32, 0.011f);
    guest::stf(r + 36, 90.0f);
    guest::stf(r + 40, 80.0f);
    guest::stf(r + 44, 5000.0f);
    const DSoundI3dl2Listener l = dsound_read_i3dl2_listener(r);
    EXPECT_EQ(l.room, -1000);
    EXPECT_EQ(l.room_hf, -100);
    EXPECT_FLOAT_EQ(l.decay_time, 1.49f);
    EXPECT_FLOAT_EQ(l.decay_hf_ratio, 0.83f);
    EXPECT_EQ(l.reflections, -2602);
    EXPECT_FLOAT_EQ(l.reflections_delay, 0.007f);
    EXPECT_EQ(l.reverb, 200);
    EXPECT_FLOAT_EQ(l.reverb_delay, 0.011f);
    EXPECT_FLOAT_EQ(l.diffusion, 90.0f);
    EXPECT_FLOAT_EQ(l.density, 80.0f);
    EXPECT_FLOAT_EQ(l.hf_reference, 5000.0f);
    // Through the dispatcher: a null record changes nothing, a record whose
    // 48 bytes leave memory is refused.
    EXPECT_EQ(call(kHookSetI3dl2Listener, {0, 0, 0}), kDsOk);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(kHookSetI3dl2Listener, {0, 0x04010000 - 40, 0}), kDsErrFail);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(call(kHookSetI3dl2Listener, {0, r, 0}), kDsOk);
}

}  // namespace
