#include "kernel/xbox_interrupts.h"

#include <cstring>

#include "kernel/kernel_layer.h"
#include "kernel/kernel_time.h"

uint8_t xbox_KeDisconnectInterrupt(void* interrupt) {
    if (!interrupt) return 0;
    uint8_t* connected = static_cast<uint8_t*>(interrupt) + kXboxInterruptConnected;
    const uint8_t was_connected = *connected;
    *connected = 0;
    xbox_Log(kXboxLogDebug, "HAL", "KeDisconnectInterrupt: interrupt=%p was_connected=%d", interrupt, was_connected);
    return was_connected;
}

uint64_t xbox_KeQueryInterruptTime() { return kernel_interrupt_time(); }

void xbox_KeInitializeInterrupt(void* interrupt, void* routine, void* context, uint32_t vector, uint8_t /*irql*/,
                                uint32_t mode, uint8_t /*share_vector*/) {
    if (!interrupt) return;
    uint8_t* r = static_cast<uint8_t*>(interrupt);
    std::memcpy(r + kXboxInterruptRoutine, &routine, sizeof routine);
    std::memcpy(r + kXboxInterruptContext, &context, sizeof context);
    r[kXboxInterruptMode] = static_cast<uint8_t>(mode);
    r[kXboxInterruptConnected] = 0;
    xbox_Log(kXboxLogDebug, "HAL", "KeInitializeInterrupt: interrupt=%p, routine=%p, vector=%u", interrupt, routine,
             vector);
}

uint8_t xbox_KeConnectInterrupt(void* interrupt) {
    if (!interrupt) return 0;
    static_cast<uint8_t*>(interrupt)[kXboxInterruptConnected] = 1;
    xbox_Log(kXboxLogDebug, "HAL", "KeConnectInterrupt: interrupt=%p (stubbed - no real HW interrupts)", interrupt);
    return 1;
}

uint32_t xbox_HalGetInterruptVector(uint32_t /*bus_interrupt_level*/, uint8_t* irql) {
    if (irql) *irql = 0;
    return 0;
}

void xbox_HalClearSoftwareInterrupt(uint32_t /*request*/) {}
void xbox_HalRequestSoftwareInterrupt(uint32_t /*request*/) {}
void xbox_HalDisableSystemInterrupt(uint32_t /*bus_interrupt_level*/, uint32_t /*irql*/) {}
