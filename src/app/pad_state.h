// The Xbox controller's input state as the runtime passes it around: what the
// host pads, the keyboard and the scripted pads produce, and what the emulated
// USB controller turns into the pad's 20-byte input report.
#pragma once

#include <cstdint>

// Digital button bits of PadState::buttons.
inline constexpr uint16_t kPadDpadUp = 0x01;
inline constexpr uint16_t kPadDpadDown = 0x02;
inline constexpr uint16_t kPadDpadLeft = 0x04;
inline constexpr uint16_t kPadDpadRight = 0x08;
inline constexpr uint16_t kPadStart = 0x10;
inline constexpr uint16_t kPadBack = 0x20;
inline constexpr uint16_t kPadLeftThumb = 0x40;
inline constexpr uint16_t kPadRightThumb = 0x80;

// Indices of PadState::analog (the controller's analog-button order).
enum PadAnalog : int {
    kPadA = 0,
    kPadB = 1,
    kPadX = 2,
    kPadY = 3,
    kPadBlack = 4,
    kPadWhite = 5,
    kPadLeftTrigger = 6,
    kPadRightTrigger = 7,
};

// Indices of PadState::sticks (up and right positive).
enum PadStick : int {
    kPadLeftX = 0,
    kPadLeftY = 1,
    kPadRightX = 2,
    kPadRightY = 3,
};

struct PadState {
    uint32_t packet = 0;   // raised whenever the state is read anew
    uint16_t buttons = 0;  // the digital bits above
    uint8_t analog[8] = {};
    int16_t sticks[4] = {};
};

// Pad reads answer 0, or this when no controller is connected there.
inline constexpr uint32_t kPadNotConnected = 1167;
