// A guest memory layout with the host mixer reset, for tests that render the
// mixing pass directly: voices are put into the mixer state by hand and their
// samples written into guest RAM.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/apu_standins.h"
#include "audio/hrtf.h"
#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "audio/reverb.h"
#include "guest/memory.h"
#include "support/memory_layout_fixture.h"

namespace audio_test {

class MixFixture : public testing_support::MemoryLayoutFixture {
protected:
    // Guest RAM the tests use for samples and tables.
    static constexpr uint32_t kSamples = 0x00400000;
    static constexpr uint32_t kSamples2 = 0x00600000;

    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        ASSERT_EQ(init_layout(code_page_image()), 1);
        reset();
    }
    void TearDown() override {
        reset();
        MemoryLayoutFixture::TearDown();
    }
    static void reset() {
        audio::dsound_mixer_reset_for_tests();
        audio::dsound_reverb_reset_for_tests();
        audio::dsound_hrtf_reset_for_tests();
        audio::dsound_mix_pass_reset_for_tests();
        audio::apu_set_paused(false);
        auto& st = audio::dsound_mixer_state();
        st.positional_mode.store(audio::kPositionalOff);
        st.hrtf_index_table = st.hrtf_coefficient_table = 0;
    }

    // A playing voice at `object` with 16-bit mono samples at `data`.
    static audio::DSoundVoice& add_voice(uint32_t object, uint32_t data, const std::vector<int16_t>& samples) {
        auto& map = audio::dsound_mixer_state().voices;
        auto v = std::make_unique<audio::DSoundVoice>();
        v->object = object;
        v->data = data;
        v->bytes = uint32_t(samples.size() * 2);
        v->loop_length = v->bytes;
        v->playing = 1;
        for (size_t i = 0; i < samples.size(); ++i) guest::st16(data + uint32_t(2 * i), uint16_t(samples[i]));
        audio::DSoundVoice& ref = *v;
        map[object] = std::move(v);
        return ref;
    }

    // Renders a pass and returns bin k of every frame.
    static std::vector<float> render_bin(uint32_t frames, uint32_t bin) {
        audio::dsound_mixer_mix(frames);
        return bin_of(bin);
    }
    static std::vector<float> bin_of(uint32_t bin) {
        const auto& mix = audio::dsound_mix_buffer();
        std::vector<float> out(mix.send.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = mix.bins[i * audio::kOutputBinCount + bin];
        return out;
    }
};

}  // namespace audio_test
