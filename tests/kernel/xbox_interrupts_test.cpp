// The second layer's interrupt calls on a record of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "kernel/clock.h"
#include "kernel/xbox_interrupts.h"

namespace {

TEST(XboxInterrupts, ConnectAndDisconnectFollowTheConnectedByte) {
    alignas(8) uint8_t record[44];
    std::memset(record, 0xCC, sizeof record);
    int routine_target = 0, context_target = 0;
    xbox_KeInitializeInterrupt(record, &routine_target, &context_target, 5, 16, 1, 0);
    void* routine = nullptr;
    void* context = nullptr;
    std::memcpy(&routine, record + kXboxInterruptRoutine, sizeof routine);
    std::memcpy(&context, record + kXboxInterruptContext, sizeof context);
    EXPECT_EQ(routine, &routine_target);
    EXPECT_EQ(context, &context_target);
    EXPECT_EQ(record[kXboxInterruptMode], 1u);
    EXPECT_EQ(record[kXboxInterruptConnected], 0u);
    EXPECT_EQ(xbox_KeDisconnectInterrupt(record), 0u) << "never connected";
    EXPECT_EQ(xbox_KeConnectInterrupt(record), 1u);
    EXPECT_EQ(xbox_KeDisconnectInterrupt(record), 1u);
    EXPECT_EQ(xbox_KeDisconnectInterrupt(record), 0u);
    EXPECT_EQ(xbox_KeConnectInterrupt(nullptr), 0u);
    EXPECT_EQ(xbox_KeDisconnectInterrupt(nullptr), 0u);
    xbox_KeInitializeInterrupt(nullptr, nullptr, nullptr, 0, 0, 0, 0);
}

TEST(XboxInterrupts, InterruptVectorAndTime) {
    uint8_t irql = 7;
    EXPECT_EQ(xbox_HalGetInterruptVector(9, &irql), 0u);
    EXPECT_EQ(irql, 0u);
    EXPECT_EQ(xbox_HalGetInterruptVector(9, nullptr), 0u);
    const uint64_t before = kernel_tick_count64();
    const uint64_t t = xbox_KeQueryInterruptTime();
    const uint64_t after = kernel_tick_count64();
    EXPECT_EQ(t % 10000, 0u);
    EXPECT_GE(t / 10000, before);
    EXPECT_LE(t / 10000, after);
}

}  // namespace
