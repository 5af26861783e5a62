// The DirectSound interception: the hook table, the thunks reached through the
// program's dispatch table with real guest stack frames, the engine choice
// and the shell's setters.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio/apu_standins.h"
#include "audio/dsound_hooks.h"
#include "audio/mixer.h"
#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;
using guest::ld32;
using guest::st32;

TEST(DSoundHookTableTest, RowsFollowTheNamesAndStackRules) {
    std::set<uint32_t> addresses;
    std::string previous;
    int hooked = 0;
    for (uint32_t i = 0; i < kDSoundHookCount; ++i) {
        const DSoundHookRow& row = DSoundHookTable[i];
        if (i == 1 || i == 19) {
            EXPECT_EQ(row.guest_address, 0u) << i;
            EXPECT_EQ(row.name, nullptr) << i;
            EXPECT_EQ(row.arg_bytes, 0) << i;
            continue;
        }
        ASSERT_NE(row.name, nullptr) << i;
        ++hooked;
        EXPECT_LT(previous, std::string(row.name)) << "row " << i << " out of alphabetical order";
        previous = row.name;
        EXPECT_TRUE(addresses.insert(row.guest_address).second) << row.name;
        EXPECT_EQ(row.arg_bytes % 4, 0) << row.name;
        EXPECT_LE(row.arg_bytes, 32) << row.name;
        // Every object method takes its object as the first stack argument.
        if (std::strncmp(row.name, "IDirectSound", 12) == 0) { EXPECT_GE(row.arg_bytes, 4) << row.name; }
    }
    EXPECT_EQ(hooked, 34);
}

// A guest table with the thunks over fake translated entry points that record
// which entry point ran and return as the real ones would (ret n, EAX marked).
std::vector<uint32_t> g_fallback_calls;

template <uint32_t I>
void fake_entry_point() {
    g_fallback_calls.push_back(I);
    guest::GuestContext& c = guest::ctx();
    c.eax = 0xFA11BAC0u + I;
    c.esp += 4 + static_cast<uint32_t>(DSoundHookTable[I].arg_bytes);
}

template <uint32_t... I>
std::vector<guest::GuestFunctionEntry> fake_rows(std::integer_sequence<uint32_t, I...>) {
    std::vector<guest::GuestFunctionEntry> rows;
    ((DSoundHookTable[I].name ? rows.push_back({DSoundHookTable[I].guest_address, &fake_entry_point<I>,
                                                DSoundHookTable[I].name})
                              : void()),
     ...);
    return rows;
}

class InterceptionTest : public testing_support::MemoryLayoutFixture {
protected:
    static constexpr uint32_t kStackTop = 0x200000;
    static constexpr uint32_t kReturnAddress = 0x11234;

    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        ASSERT_EQ(init_layout(code_page_image()), 1);
        dsound_hooks_reset_for_tests();
        dsound_mixer_reset_for_tests();
        g_fallback_calls.clear();
        // Voices stand still while the pass is muted, so positions read back
        // as set whatever the output thread does meanwhile.
        apu_set_paused(true);
    }
    void TearDown() override {
        dsound_mixer_reset_for_tests();
        dsound_hooks_reset_for_tests();
        apu_set_paused(false);
        MemoryLayoutFixture::TearDown();
    }

    // No audio device: the output renders on its own thread, silently.
    testing_support::ScopedEnv no_device_{{"VLK_AUDIO", "0"}};

    // The program's table: the thunks, over fake translations when asked.
    static void install(bool with_translations) {
        guest::GuestTable table;
        if (with_translations)
            for (const auto& row : fake_rows(std::make_integer_sequence<uint32_t, kDSoundHookCount>{}))
                table.add(row);
        dsound_register_overrides(table);
        EXPECT_TRUE(guest::guest_table_problems(table).empty());
        guest::guest_table_install(table);
    }

    struct Outcome {
        uint32_t eax;
        uint32_t esp_delta;
    };
    // Calls hook index through the dispatch table as translated code would:
    // the arguments pushed right to left, then the return address.
    static Outcome call(uint32_t index, const std::vector<uint32_t>& args) {
        guest::GuestContext& c = guest::ctx();
        uint32_t sp = kStackTop;
        // A marker above the arguments: what a thunk reading past them would see.
        st32(sp, 0xBADC0DE0u);
        for (size_t i = args.size(); i-- > 0;) st32(sp -= 4, args[i]);
        st32(sp -= 4, kReturnAddress);
        c.esp = sp;
        c.eax = 0x12345678;
        guest::GuestFn fn = guest::LookupGuestFunction(DSoundHookTable[index].guest_address);
        EXPECT_NE(fn, nullptr) << DSoundHookTable[index].name;
        if (fn) fn();
        return {c.eax, c.esp - sp};
    }
};

// Every thunk, in one scenario of calls whose arguments name guest memory the
// earlier calls set up. Each row: the hook, its argument words, the EAX it
// must return, and the out-pointer words it must write.
TEST_F(InterceptionTest, EveryThunkServesItsCallWithAStdcallReturn) {
    install(true);
    // Guest memory the calls point at.
    const uint32_t out = xbox_HeapAlloc(64, 16);      // out-pointer words
    const uint32_t desc = xbox_HeapAlloc(32, 16);     // buffer description
    const uint32_t format = xbox_HeapAlloc(32, 16);   // 16-bit mono 22050 Hz
    const uint32_t filter = xbox_HeapAlloc(16, 16);
    const uint32_t bins = xbox_HeapAlloc(32, 16);     // list: 1 pair
    const uint32_t listener = xbox_HeapAlloc(48, 16);
    const uint32_t image = xbox_HeapAlloc(4096, 16);  // an effects image of no effects
    const uint32_t samples = xbox_HeapAlloc(0x400, 16);
    ASSERT_TRUE(out && desc && format && filter && bins && listener && image && samples);
    st32(desc + 4, 0);
    st32(desc + 8, 0x1000);
    st32(desc + 12, format);
    st32(desc + 16, 0);
    guest::st16(format + 0, 1);
    guest::st16(format + 2, 1);
    st32(format + 4, 22050);
    guest::st16(format + 12, 2);
    guest::st16(format + 14, 16);
    st32(filter, 0);
    st32(bins, 1);
    st32(bins + 4, bins + 8);
    st32(bins + 8, 2);
    st32(bins + 12, static_cast<uint32_t>(-600));

    auto f = [](float v) {
        uint32_t w;
        std::memcpy(&w, &v, 4);
        return w;
    };
    constexpr uint32_t kObj = 0xFFFF0001;  // stands for the buffer object
    constexpr uint32_t kDev = 0xFFFF0002;  // stands for the device object
    struct Row {
        uint32_t index;
        std::vector<uint32_t> args;
        uint32_t eax;
        std::vector<std::pair<uint32_t, uint32_t>> writes;  // out + offset, value (kObj/kDev resolved)
    };
    const std::vector<Row> rows = {
        {kHookDirectSoundCreate, {0, out, 0}, 0, {{out, kDev}}},
        {kHookUseFullHrtf, {}, 0, {}},
        {kHookCreateSoundBuffer, {kDev, desc, out + 4, 0}, 0, {{out + 4, kObj}}},
        {kHookSetBufferData, {kObj, samples, 0x400}, 0, {}},
        {kHookSetLoopRegion, {kObj, 0x100, 0x200}, 0, {}},
        {kHookSetLoopRegion, {kObj, 0x300, 0x200}, kDsErrInvalidParam, {}},
        {kHookPlay, {kObj, 0, 0, 1}, 0, {}},
        {kHookGetStatus, {kObj, out + 8}, 0, {{out + 8, 5}}},
        {kHookSetCurrentPosition, {kObj, 0x40}, 0, {}},
        // Play position 0x40 bytes; the write cursor leads by 256 frames of 2
        // bytes, modulo the 0x400-byte buffer.
        {kHookGetCurrentPosition, {kObj, out + 12, out + 16}, 0, {{out + 12, 0x40}, {out + 16, 0x240}}},
        // The eighth word (flags 2: the whole buffer) is read.
        {kHookLock, {kObj, 0, 0x10, out + 20, out + 24, out + 28, out + 32, 2}, 0,
         {{out + 20, samples}, {out + 24, 0x400}, {out + 28, 0}, {out + 32, 0}}},
        {kHookUnlock, {kObj, samples, 0x400, 0, 0}, 0, {}},
        {kHookSetDistanceFactor, {kObj, f(2.0f), 0}, 0, {}},
        {kHookSetFilter, {kObj, filter}, 0, {}},
        {kHookSetFrequency, {kObj, 44100}, 0, {}},
        {kHookSetHeadroom, {kObj, 600}, 0, {}},
        {kHookSetMaxDistance, {kObj, f(50.0f), 0}, 0, {}},
        {kHookSetMinDistance, {kObj, f(2.5f), 0}, 0, {}},
        {kHookSetMixBins, {kObj, bins}, 0, {}},
        {kHookSetMixBinVolumes, {kObj, bins}, 0, {}},
        {kHookSetPosition, {kObj, f(1), f(2), f(3), 0}, 0, {}},
        {kHookSetRolloffFactor, {kObj, f(0.5f), 0}, 0, {}},
        {kHookSetVelocity, {kObj, f(4), f(5), f(6), 0}, 0, {}},
        {kHookSetVolume, {kObj, static_cast<uint32_t>(-2000)}, 0, {}},
        {kHookStopEx, {kObj, 0, 0, 2}, 0, {}},
        {kHookGetStatus, {kObj, out + 8}, 0, {{out + 8, 1}}},
        {kHookStop, {kObj}, 0, {}},
        {kHookGetStatus, {kObj, out + 8}, 0, {{out + 8, 0}}},
        {kHookCommitDeferredSettings, {kDev}, 0, {}},
        {kHookDownloadEffectsImage, {kDev, image, 4096, 0, out + 36}, 0, {}},
        {kHookGetSpeakerConfig, {kDev, out + 40}, 0, {{out + 40, 0}}},
        {kHookSetI3dl2Listener, {kDev, 0, 0}, 0, {}},
        {kHookSetMixBinHeadroom, {kDev, 4, 9}, 0, {}},
        {kHookListenerSetPosition, {kDev, f(7), f(8), f(9), 0}, 0, {}},
        {kHookListenerSetVelocity, {kDev, f(-1), f(-2), f(-3), 0}, 0, {}},
        {kHookBufferRelease, {kObj}, 0, {}},
        {kHookBufferRelease, {kObj}, kDsErrFail, {}},  // gone
        {kHookDeviceRelease, {kDev}, 0, {}},
    };
    std::set<uint32_t> seen;
    uint32_t obj = 0, dev = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(DSoundHookTable[row.index].name);
        std::vector<uint32_t> args = row.args;
        for (uint32_t& a : args) a = a == kObj ? obj : a == kDev ? dev : a;
        // The wait-and-see rows of Play and the setters are checked on the
        // voice below; here the guest-visible contract.
        const Outcome o = call(row.index, args);
        EXPECT_EQ(o.eax, row.eax);
        EXPECT_EQ(o.esp_delta, 4u + static_cast<uint32_t>(DSoundHookTable[row.index].arg_bytes));
        if (row.index == kHookDirectSoundCreate) dev = ld32(out);
        if (row.index == kHookCreateSoundBuffer) obj = ld32(out + 4);
        for (const auto& [where, value] : row.writes) {
            const uint32_t expect = value == kObj ? obj : value == kDev ? dev : value;
            EXPECT_EQ(ld32(where), expect) << "out-pointer at +" << (where - out);
        }
        if (row.index == kHookSetMixBinVolumes) {
            // Before the final Release: the setters reached the voice.
            DSoundVoice* v = dsound_voice_find(obj);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->frequency, 44100u);
            EXPECT_FLOAT_EQ(v->headroom, 0.50118723f);
            EXPECT_FLOAT_EQ(v->distance_factor, 2.0f);
            EXPECT_FLOAT_EQ(v->max_distance, 50.0f);
            EXPECT_FLOAT_EQ(v->min_distance, 2.5f);
            EXPECT_EQ(v->bin_count, 1);
            EXPECT_EQ(v->bins[0], 2);
            EXPECT_EQ(v->bin_volumes[2], -600);
            EXPECT_EQ(v->sample_rate, 22050u);
            EXPECT_EQ(v->loop_start, 0x100u);
            EXPECT_EQ(v->loop_length, 0x200u);
        }
        seen.insert(row.index);
    }
    EXPECT_NE(dev, 0u);
    EXPECT_NE(obj, 0u);
    EXPECT_EQ(seen.size(), 34u) << "every thunk is driven";
    EXPECT_TRUE(g_fallback_calls.empty()) << "the host mixer served every call";
    const DSoundMixerState& s = dsound_mixer_state();
    EXPECT_EQ(s.bin_headroom[4], 1);  // 9 AND 7
    EXPECT_FLOAT_EQ(s.listener_position[2], 9.0f);
    EXPECT_FLOAT_EQ(s.listener_velocity[0], -1.0f);
    EXPECT_NE(ld32(out + 36), 0u) << "effects descriptor handed out";
}

// VLK_AUDIO_ENGINE: exactly "apu" leaves every call to the translated library;
// any other value, the upper-case word included, keeps the host mixer.
TEST_F(InterceptionTest, EngineChoiceDecidesWhoServesEveryEntryPoint) {
    const struct {
        const char* value;
        bool host;
    } cases[] = {{nullptr, true}, {"apu", false}, {"APU", true}, {"apux", true}, {"", true}, {"ap", true}};
    install(true);
    const uint32_t out = xbox_HeapAlloc(16, 16);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "(unset)");
        testing_support::ScopedEnv env{{"VLK_AUDIO_ENGINE", k.value}};
        dsound_hooks_reset_for_tests();
        dsound_mixer_reset_for_tests();
        g_fallback_calls.clear();
        EXPECT_EQ(dsound_engine_is_host(), k.host);
        for (uint32_t i = 0; i < kDSoundHookCount; ++i) {
            if (!DSoundHookTable[i].name) continue;
            // Arguments that the mixer would answer with a write through out.
            std::vector<uint32_t> args(DSoundHookTable[i].arg_bytes / 4, 0);
            if (args.size() > 1) args[1] = out;
            const Outcome o = call(i, args);
            EXPECT_EQ(o.esp_delta, 4u + static_cast<uint32_t>(DSoundHookTable[i].arg_bytes)) << i;
            if (!k.host) { EXPECT_EQ(o.eax, 0xFA11BAC0u + i) << DSoundHookTable[i].name; }
        }
        if (k.host) {
            EXPECT_TRUE(g_fallback_calls.empty());
            EXPECT_NE(dsound_mixer_state().device_object, 0u);
        } else {
            EXPECT_EQ(g_fallback_calls.size(), 34u);
            EXPECT_EQ(dsound_mixer_state().device_object, 0u) << "the mixer was never entered";
        }
        // The choice is cached: a later change of the variable does not count.
        platform::env_set("VLK_AUDIO_ENGINE", k.host ? "apu" : nullptr);
        EXPECT_EQ(dsound_engine_is_host(), k.host);
    }
}

// Without the translated library, the "apu" engine's fallback reports the
// unresolved entry point and still returns as the entry point would.
TEST_F(InterceptionTest, MissingTranslationReturnsZeroAndReleasesArguments) {
    testing_support::ScopedEnv env{{"VLK_AUDIO_ENGINE", "apu"}};
    install(false);
    guest::icall_reset_for_tests();
    ::testing::internal::CaptureStderr();
    const Outcome o = call(kHookLock, std::vector<uint32_t>(8, 0));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.eax, 0u);
    EXPECT_EQ(o.esp_delta, 36u);
    EXPECT_NE(log.find("37B830"), std::string::npos) << log;
}

// Operations the table leaves empty are not served by the mixer.
TEST_F(InterceptionTest, EmptyRowsAndUnknownNumbersAreNotServed) {
    uint32_t args[8] = {};
    for (uint32_t op : {1u, 19u, 36u, 0xFFFFFFFFu}) {
        uint32_t result = 0xDEAD;
        EXPECT_FALSE(dsound_mixer_call(op, 0, args, &result)) << op;
        EXPECT_EQ(result, 0u) << op;
        EXPECT_EQ(dsound_hook_call(op), 0) << op;
    }
}

TEST(DSoundSettingsTest, PositionalModeNamesClampsAndReachesTheAudioProcessor) {
    const struct {
        int32_t mode;
        const char* name;
        int32_t stored;
    } cases[] = {{0, "Off", 0}, {1, "Console", 1}, {2, "Clear", 2}, {3, "Mixed", 3}, {7, "?", 3}, {-1, "?", 0}};
    for (const auto& k : cases) {
        ::testing::internal::CaptureStdout();
        dsound_set_positional_mode(k.mode);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string("[AUDIO] Positional Audio: ") + k.name + "\n");
        EXPECT_EQ(dsound_mixer_state().positional_mode.load(), k.stored) << k.mode;
        EXPECT_EQ(apu_positional_mode(), k.mode);
    }
    dsound_mixer_reset_for_tests();
}

TEST(DSoundSettingsTest, MixedBlendIsReadOnceAndClamped) {
    const struct {
        const char* value;
        float blend;
    } cases[] = {{nullptr, 0.5f}, {"2", 1.0f}, {"-1", 0.0f}, {"loud", 0.0f}, {"0.25", 0.25f}, {"0.3x", 0.0f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "(unset)");
        testing_support::ScopedEnv env{{"VLK_POS_MIX", k.value}};
        dsound_mixer_reset_for_tests();
        ::testing::internal::CaptureStdout();
        dsound_set_positional_mode(3);
        // Read once: a later value is not taken.
        platform::env_set("VLK_POS_MIX", "0.75");
        dsound_set_positional_mode(3);
        ::testing::internal::GetCapturedStdout();
        EXPECT_FLOAT_EQ(dsound_mixer_state().pos_mix_blend, k.blend);
    }
    dsound_mixer_reset_for_tests();
}

TEST(DSoundSettingsTest, SpeakerOutputIsClampedAndPublishedOnlyWhenItChanges) {
    testing_support::ScopedEnv env{{"VLK_AUDIO_OUTPUT", nullptr}};
    const struct {
        int32_t output;
        int32_t stored;
        const char* published;
    } cases[] = {{1, 1, "1"}, {5, 2, "2"}, {-3, 0, "0"}, {2, 2, "2"}};
    for (const auto& k : cases) {
        dsound_set_speaker_output(k.output);
        EXPECT_EQ(dsound_mixer_state().speaker_output.load(), k.stored);
        ASSERT_NE(platform::env_get("VLK_AUDIO_OUTPUT"), nullptr);
        EXPECT_STREQ(platform::env_get("VLK_AUDIO_OUTPUT"), k.published);
    }
    // The same value again leaves the environment alone (the cached value
    // keeps its address; every set replaces it).
    const char* before = platform::env_get("VLK_AUDIO_OUTPUT");
    dsound_set_speaker_output(2);
    dsound_set_speaker_output(9);
    EXPECT_EQ(platform::env_get("VLK_AUDIO_OUTPUT"), before);
    dsound_set_speaker_output(1);
    EXPECT_NE(platform::env_get("VLK_AUDIO_OUTPUT"), before);
    dsound_mixer_reset_for_tests();
}

}  // namespace
