// Second layer: the HAL's interrupt calls and the interrupt time. The game's
// interrupts are served by the first layer (kernel/interrupts.h); of these only
// xbox_KeDisconnectInterrupt and xbox_KeQueryInterruptTime are called at run
// time, the others are reached through the layer's ordinal table only.
#pragma once

#include <cstdint>

// The layer's interrupt record: routine at 0, context at 8 (host pointers),
// mode byte at 20, connected byte at 24.
inline constexpr uint32_t kXboxInterruptRoutine = 0;
inline constexpr uint32_t kXboxInterruptContext = 8;
inline constexpr uint32_t kXboxInterruptMode = 20;
inline constexpr uint32_t kXboxInterruptConnected = 24;

// The record's connected byte, cleared; 0 for null.
uint8_t xbox_KeDisconnectInterrupt(void* interrupt);

// Milliseconds since the kernel's start tick x 10000: 100 ns units.
uint64_t xbox_KeQueryInterruptTime();

void xbox_KeInitializeInterrupt(void* interrupt, void* routine, void* context, uint32_t vector, uint8_t irql,
                                uint32_t mode, uint8_t share_vector);
// Marks the record connected (no interrupt is ever delivered through it): 1,
// or 0 for null.
uint8_t xbox_KeConnectInterrupt(void* interrupt);
// Writes IRQL 0 (when irql is given) and returns 0.
uint32_t xbox_HalGetInterruptVector(uint32_t bus_interrupt_level, uint8_t* irql);
void xbox_HalClearSoftwareInterrupt(uint32_t request);
void xbox_HalRequestSoftwareInterrupt(uint32_t request);
void xbox_HalDisableSystemInterrupt(uint32_t bus_interrupt_level, uint32_t irql);
