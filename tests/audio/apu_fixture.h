// The audio processor model on a small guest space: a one-section executable
// loaded at 0x11000..0x12000, RECOMP_AC97_READY set so the layout closes the
// APU registers and sends their faults to the model's trap, and the model
// started on the RAM view (its APU thread parks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/apu_state.h"
#include "audio/apu_trap.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

namespace apu_test {

inline constexpr uint32_t kImageStart = 0x11000;
inline constexpr uint32_t kImageEnd = 0x12000;

inline std::vector<uint8_t> small_image() {
    testing_support::XbeBuilder b;
    b.add_section(".text", kImageStart, kImageEnd - kImageStart, std::vector<uint8_t>(kImageEnd - kImageStart, 0x90),
                  testing_support::XbeBuilder::kExecutable);
    b.kernel_imports({49});
    b.tls(std::vector<uint8_t>(16, 0), 16);  // a TIB for the kernel's timer thread
    return b.build();
}

// Builds the layout with the registers trapped; start() brings the model up.
class ApuFixture : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        audio::apu_reset_seams();
        audio::apu_trap_reset_counters();
        memory_layout_hooks().apu_access = audio::apu_trap_access;
        platform::env_set("RECOMP_AC97_READY", "1");
        std::string log;
        ASSERT_EQ(init_layout(small_image(), &log), 1) << log;
        ASSERT_EQ(xbox_ApuTrapped(), 1) << log;
    }
    void TearDown() override {
        if (state_) audio::apu_shutdown(state_);
        state_ = nullptr;
        audio::apu_reset_seams();
        MemoryLayoutFixture::TearDown();
        platform::env_set("RECOMP_AC97_READY", nullptr);
        platform::env_set("RECOMP_APU_TRACE", nullptr);
        audio::apu_trap_reset_counters();
    }

    // The model on the RAM view; its start-up lines go to *log when given.
    audio::MCPXAPUState* start(std::string* log = nullptr) {
        ::testing::internal::CaptureStdout();
        state_ = audio::apu_init(xbox_RamView());
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (log) *log = out;
        return state_;
    }

    // The host address of an aperture offset (the closed registers).
    static volatile uint32_t* reg_ptr(uint32_t offset) {
        return reinterpret_cast<volatile uint32_t*>(xbox_GuestBase() + guest::kMcpxBase + offset);
    }

    audio::MCPXAPUState* state_ = nullptr;
};

}  // namespace apu_test
