// The audio processor model with its tables in guest memory, for tests of the
// voice processor: voice descriptors, the scatter-gather table, the stream
// segment table and the notifiers at fixed physical addresses in low RAM, and
// helpers that build buffer and stream voices there. The APU thread parks
// (the model's stand-in), so the test thread drives every frame itself.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apu_fixture.h"
#include "audio/apu_methods.h"
#include "audio/apu_voices.h"

namespace apu_test {

inline constexpr uint32_t kVd = 0x00200000;      // voice descriptors
inline constexpr uint32_t kSg = 0x00210000;      // scatter-gather table
inline constexpr uint32_t kSeg = 0x00211000;     // stream segment table
inline constexpr uint32_t kNotify = 0x00212000;  // notifier array
inline constexpr uint32_t kData = 0x00300000;    // sample pages

using Frame = std::array<float, 2>;

class VoiceFixture : public ApuFixture {
protected:
    void SetUp() override {
        ApuFixture::SetUp();
        audio::apu_voices_reset_for_tests();
        audio::apu_clear_method_counts();
        s_ = start();
        ASSERT_NE(s_, nullptr);
        audio::apu_reg_store(s_, audio::kApuVoiceBase, kVd);
        audio::apu_reg_store(s_, audio::kApuSgeBase, kSg);
        audio::apu_reg_store(s_, audio::kApuSegmentBase, kSeg);
        audio::apu_reg_store(s_, audio::kApuNotifierBase, kNotify);
        for (uint32_t l = 1; l <= 3; ++l) audio::apu_reg_store(s_, audio::apu_list_top(l), audio::kApuListEnd);
        // Identity scatter-gather: page n of the data space at kData + n x 4 KB.
        for (uint32_t p = 0; p < 64; ++p) put32(kSg + p * 8, kData + p * 0x1000);
    }
    void TearDown() override {
        audio::apu_set_positional_mode(0);
        audio::apu_voices_reset_for_tests();
        ApuFixture::TearDown();
    }

    uint8_t* host(uint32_t physical, uint32_t n) {
        uint8_t* p = audio::apu_phys_to_host(s_, physical, n);
        EXPECT_NE(p, nullptr) << std::hex << physical;
        return p;
    }
    void put32(uint32_t physical, uint32_t v) {
        if (uint8_t* p = host(physical, 4)) std::memcpy(p, &v, 4);
    }
    uint32_t get32(uint32_t physical) {
        uint32_t v = 0;
        if (uint8_t* p = host(physical, 4)) std::memcpy(&v, p, 4);
        return v;
    }
    void put_bytes(uint32_t physical, const void* data, uint32_t n) {
        if (uint8_t* p = host(physical, n)) std::memcpy(p, data, n);
    }
    // Bytes written into the data space at a scatter-gather offset.
    void put_sg(uint32_t offset, const void* data, uint32_t n) {
        const auto* b = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t o = offset + i;
            const uint32_t page = get32(kSg + (o >> 12) * 8);
            put_bytes(page + (o & 0xFFF), b + i, 1);
        }
    }

    void vd(uint32_t voice, uint32_t offset, uint32_t v) { put32(kVd + voice * 128 + offset, v); }
    uint32_t vd(uint32_t voice, uint32_t offset) { return get32(kVd + voice * 128 + offset); }

    // A buffer voice: format word, data at scatter-gather offset base, end
    // (inclusive), loop start; active with both envelopes off, full volume on
    // every output into bin 0 (outputs 0..5 into bins 0..5 for voices of 64
    // and above), pitch 0, link to the end of the list.
    void buffer_voice(uint32_t voice, uint32_t format, uint32_t base, uint32_t end, uint32_t loop = 0) {
        for (uint32_t o = 0; o < 128; o += 4) vd(voice, o, 0);
        vd(voice, audio::kVdBins, 0 | (1u << 5) | (2u << 10) | (3u << 16) | (4u << 21) | (5u << 26));
        vd(voice, audio::kVdFormat, format);
        vd(voice, audio::kVdBufferBase, base);
        vd(voice, audio::kVdLoopStart, loop);
        vd(voice, audio::kVdEnd, end);
        vd(voice, audio::kVdPositional, 0xFFFF);
        vd(voice, audio::kVdPitchLink, 0xFFFF);
        vd(voice, audio::kVdState, audio::kVdStateActive);
        s_->stream_state[voice] = audio::ApuVoiceStreamState{};
    }
    void set_pitch(uint32_t voice, int16_t pitch) {
        vd(voice, audio::kVdPitchLink, (vd(voice, audio::kVdPitchLink) & 0xFFFF) | (uint32_t(uint16_t(pitch)) << 16));
    }
    void list1(uint32_t top) { audio::apu_reg_store(s_, audio::apu_list_top(1), top); }

    // Frames of one fetch call.
    std::vector<Frame> fetch(uint32_t voice, int32_t n, int32_t* result = nullptr) {
        std::vector<float> raw(2 * size_t(std::max(n, 1)));
        const int32_t r = audio::apu_voice_fetch(s_, voice, reinterpret_cast<audio::ApuFrame*>(raw.data()), n);
        if (result) *result = r;
        std::vector<Frame> out(size_t(std::max(r, 0)));
        for (size_t i = 0; i < out.size(); ++i) out[i] = {raw[2 * i], raw[2 * i + 1]};
        return out;
    }

    // One APU frame of the voice processor into fresh bins.
    void frame(audio::ApuBins bins) {
        std::memset(bins, 0, sizeof(audio::ApuBins));
        audio::apu_process_voices(s_, bins);
    }

    uint32_t status() { return audio::apu_reg_read(s_, audio::kApuIntrStatus); }
    uint8_t notifier_byte(uint32_t voice, uint32_t list, uint32_t byte) {
        uint8_t* p = host(audio::apu_notifier_address(s_, voice, list) + byte, 1);
        return p ? *p : 0;
    }
    void clear_notifier(uint32_t voice, uint32_t list) {
        uint8_t zero[16] = {};
        put_bytes(audio::apu_notifier_address(s_, voice, list), zero, 16);
    }

    audio::MCPXAPUState* s_ = nullptr;
};

// Format word pieces.
constexpr uint32_t fmt_size(uint32_t code) { return code << 30; }
constexpr uint32_t fmt_container(uint32_t code) { return code << 28; }
constexpr uint32_t fmt_channels(uint32_t n) { return (n - 1) << 16; }
inline constexpr uint32_t kMono16 = fmt_size(1) | fmt_container(1);
inline constexpr uint32_t kStereo16 = fmt_size(1) | fmt_container(1) | fmt_channels(2) | audio::kFmtStereo;

}  // namespace apu_test
