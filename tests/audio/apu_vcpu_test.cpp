// The audio processor model under the virtual CPU: the interrupt status
// drives the kernel's interrupt line 5, and guest threads that trap into
// methods taking the model's lock make progress while a host thread holds and
// drops it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "apu_fixture.h"
#include "audio/apu_methods.h"
#include "audio/apu_state.h"
#include "guest/vcpu.h"
#include "kernel/interrupts.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace {

using apu_test::ApuFixture;
using namespace audio;

// Before anything reads it: the virtual CPU in force.
const bool g_vcpu_on = [] { return ::unsetenv("RECOMP_VCPU") == 0; }();

constexpr uint32_t kLine5 = 1u << 5;

class ApuVcpu : public ApuFixture {
protected:
    void SetUp() override {
        ApuFixture::SetUp();
        ASSERT_TRUE(g_vcpu_on);
        ASSERT_TRUE(guest::vcpu_enabled());
        kernel_interrupts_reset_for_tests();
        ASSERT_NE(start(), nullptr);
    }
    void TearDown() override {
        kernel_interrupts_reset_for_tests();  // before the guest memory goes
        ApuFixture::TearDown();
    }
};

TEST_F(ApuVcpu, TheInterruptStatusRaisesAndLowersLine5) {
    ASSERT_EQ(kernel_irq_lines() & kLine5, 0u);
    state_->regs[kApuIntrStatus] = 0x20;
    *reg_ptr(kApuIntrEnable) = 0x21;  // trapped store; the enable alone recomputes nothing
    EXPECT_EQ(kernel_irq_lines() & kLine5, 0u);
    apu_update_interrupt(state_);
    EXPECT_EQ(kernel_irq_lines() & kLine5, kLine5);
    EXPECT_EQ(kernel_irq_counters().lines_raised, 1);

    *reg_ptr(kApuIntrStatus) = 0x01;  // the enabled bit stays: raised again
    EXPECT_EQ(kernel_irq_lines() & kLine5, kLine5);
    EXPECT_EQ(*reg_ptr(kApuIntrStatus), 0x21u);

    *reg_ptr(kApuIntrStatus) = 0x20;  // acknowledged: lowered
    EXPECT_EQ(kernel_irq_lines() & kLine5, 0u);
    EXPECT_EQ(*reg_ptr(kApuIntrStatus), 0x00u);
    EXPECT_EQ(apu_interrupt_pending(), 0u);
}

std::atomic<int> g_done{0};
constexpr int kRounds = 400;

// A guest thread of the game's library: selects a voice, locks and unlocks it
// and turns it on (which locks it for the method), all through the trap.
uint32_t guest_thread(void* arg) {
    const auto voice = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    volatile uint32_t* window = reinterpret_cast<volatile uint32_t*>(xbox_GuestBase() + 0xFE800000u + kApuMethodBase);
    for (int i = 0; i < kRounds; ++i) {
        window[0x2F8 / 4] = voice;
        window[0x2FC / 4] = 1;
        window[0x2FC / 4] = 0;
        window[0x124 / 4] = voice;
    }
    g_done.fetch_add(1);
    return 0;
}

TEST_F(ApuVcpu, GuestThreadsInLockMethodsAndAHostLockHolderAllProgress) {
    g_done = 0;
    apu_clear_method_counts();
    platform::Handle t[2];
    for (uintptr_t i = 0; i < 2; ++i) {
        t[i] = guest::vcpu_CreateThread(nullptr, 0, guest_thread, reinterpret_cast<void*>(10 + i), 0, nullptr);
        ASSERT_NE(t[i], platform::kNullHandle);
    }
    // The host side takes and drops the model's lock meanwhile.
    const uint64_t deadline = platform::monotonic_ns() + 30'000'000'000ull;
    int holds = 0;
    while (g_done.load() < 2 && platform::monotonic_ns() < deadline) {
        apu_lock(state_);
        platform::sleep_us(50);
        apu_unlock(state_);
        ++holds;
    }
    ASSERT_EQ(g_done.load(), 2) << "a guest thread did not finish: deadlock";
    for (platform::Handle h : t) {
        EXPECT_EQ(platform::wait_one(h, 10000), platform::kWaitObject0);
        platform::handle_close(h);
    }
    EXPECT_GT(holds, 0);
    // The current voice (0x2F8) is one register of the device that both
    // threads write, so which voice each lock bit lands on depends on where
    // the threads were switched: the lock bits left at the end are not
    // checked, only that every method of both threads was served.
    EXPECT_EQ(apu_method_count(0x2FC), 4u * kRounds);
    EXPECT_EQ(apu_method_count(0x2F8), 2u * kRounds);
    EXPECT_EQ(apu_method_count(0x124), 2u * kRounds);
}

}  // namespace
