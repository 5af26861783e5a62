// Pad input steps: the four controller ports read through the XDK's input
// library and each pad's raw state turned into a game pad record (game
// buttons held, pressed, released, repeating and recently pressed, dead-zoned
// analog buttons and sticks), plus a merged record of all pads, and the rumble
// requests sent back. The routines that call the input library also leave the
// XMM registers as it leaves them.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kInitInputDevicesAddress = 0x30d890;
inline constexpr uint32_t kPollInputDevicesAddress = 0x30d990;
inline constexpr uint32_t kUpdatePadInputsAddress = 0x30da60;
inline constexpr uint32_t kUpdatePadFeedbackAddress = 0x30de40;
inline constexpr uint32_t kStopPadRumbleAddress = 0x30de90;
inline constexpr uint32_t kUpdatePadRepeatAddress = 0x30df60;
inline constexpr uint32_t kUpdatePadPressWindowAddress = 0x30dfd0;

inline constexpr uint32_t kPadPorts = 4;

// InputPortRecord: 4 records of 128 bytes, one per port.
inline constexpr uint32_t kInputPortRecords = 0xd21780;
inline constexpr uint32_t kInputPortRecordSize = 128;
// The pad's capabilities (25 bytes; byte 0 the device subtype).
inline constexpr uint32_t kPortCapabilities = 0x00;
inline constexpr uint32_t kPortCapabilitiesSize = 25;
// The pad's state: packet number, buttons word, eight analog button bytes,
// sticks LX, LY, RX, RY (i16).
inline constexpr uint32_t kPortState = 0x19;
inline constexpr uint32_t kPortButtons = 0x1d;
inline constexpr uint32_t kPortAnalogButtons = 0x1f;
inline constexpr uint32_t kPortStickLX = 0x27;
inline constexpr uint32_t kPortStickLY = 0x29;
inline constexpr uint32_t kPortStickRX = 0x2b;
inline constexpr uint32_t kPortStickRY = 0x2d;
// The feedback record: status word, then the left and right motor speeds
// (u16).
inline constexpr uint32_t kPortFeedback = 0x2f;
inline constexpr uint32_t kPortLeftMotor = 0x71;
inline constexpr uint32_t kPortRightMotor = 0x73;
// Input handle (0: the port is not open) and rumble countdown in frames.
inline constexpr uint32_t kPortHandle = 0x78;
inline constexpr uint32_t kPortRumbleCountdown = 0x7c;
// A feedback request still pending.
inline constexpr uint32_t kFeedbackPending = 997;
// The rumble countdown StopPadRumble sets.
inline constexpr uint32_t kStopRumbleFrames = 60;

// Port masks: insertions and removals of the last poll, and the ports with an
// open handle.
inline constexpr uint32_t kPadInsertions = 0xd21778;
inline constexpr uint32_t kPadRemovals = 0xd2177c;
inline constexpr uint32_t kPadOpenPorts = 0xd21980;

// PadRecord: 120 bytes, one per port, and the merged record of all pads.
inline constexpr uint32_t kPadRecords = 0xd219a0;
inline constexpr uint32_t kPadRecordSize = 120;
inline constexpr uint32_t kMergedPadRecord = 0xd21b80;
// u32 game-button masks: held, held at the previous update, pressed,
// released, repeat and recent press.
inline constexpr uint32_t kPadHeld = 0;
inline constexpr uint32_t kPadPrevious = 4;
inline constexpr uint32_t kPadPressed = 8;
inline constexpr uint32_t kPadReleased = 12;
inline constexpr uint32_t kPadRepeat = 16;
inline constexpr uint32_t kPadRecentPress = 20;
// Analog buttons (8 bytes) and those of the previous update.
inline constexpr uint32_t kPadAnalog = 24;
inline constexpr uint32_t kPadAnalogPrevious = 32;
// Sticks (i16, in the order LY, LX, RY, RX), those of the previous update,
// and the rest values subtracted from the raw sticks.
inline constexpr uint32_t kPadSticks = 40;
inline constexpr uint32_t kPadSticksPrevious = 48;
inline constexpr uint32_t kPadStickRest = 56;
// Repeat counters (20 bytes) and their settings: the delay and the interval
// in updates.
inline constexpr uint32_t kPadRepeatCounters = 72;
inline constexpr uint32_t kPadWord92 = 92;
inline constexpr uint32_t kPadRepeatDelay = 94;
inline constexpr uint32_t kPadRepeatInterval = 95;
// Press-window counters (20 bytes), the word cleared with them, the request
// to clear them, and the window in updates.
inline constexpr uint32_t kPadWindowCounters = 96;
inline constexpr uint32_t kPadWord116 = 116;
inline constexpr uint32_t kPadClearWindows = 118;
inline constexpr uint32_t kPadPressWindow = 119;
inline constexpr uint32_t kPadCounterCount = 20;
// Start-up values.
inline constexpr uint8_t kDefaultRepeatDelay = 30;
inline constexpr uint8_t kDefaultRepeatInterval = 5;
inline constexpr uint8_t kDefaultPressWindow = 12;

// Mapping tables of the game's data. Digital buttons {u32 pad button mask,
// u32 game button} and analog buttons of kind A and B {u32 analog index,
// u32 game button}, each ended by a game button of 0; stick directions
// {u32 axis, u32 game button when positive, u32 axis, u32 game button when
// negative}, ended by a first game button of 0; 22 repeat and press-window
// entries {u32 game button, u32 counter index}.
inline constexpr uint32_t kDigitalButtonMap = 0x44b878;
inline constexpr uint32_t kAnalogButtonMapA = 0x44b8c0;
inline constexpr uint32_t kAnalogButtonMapB = 0x44b8f8;
inline constexpr uint32_t kStickDirectionMap = 0x44b910;
inline constexpr uint32_t kCounterButtonMap = 0x44b958;
inline constexpr uint32_t kCounterButtonEntries = 22;
// Scale factors: f64 for analog buttons, f32 for sticks.
inline constexpr uint32_t kAnalogButtonScaleConstant = 0x414938;
inline constexpr uint32_t kStickScaleConstant = 0x414934;

// No arguments. Clears the port and pad records, sets each pad's start-up
// values, opens the ports with a pad and reads their capabilities. Changes
// EAX, ECX, EDX.
void InitInputDevices();
// No arguments. Closes removed pads (their stick rest values are cleared),
// opens inserted ones, reads the state of every open port and records the
// open ports. Changes EAX, ECX, EDX.
void PollInputDevices();
// No arguments. Builds every pad record from its port's state and the merged
// record. Changes EAX, ECX, EDX; the x87 stack is balanced.
void UpdatePadInputs();
// EAX: a pad record. The repeat word and counters. Changes ECX, EDX.
void UpdatePadRepeat();
// EAX: a pad record. The recent-press word and the press-window counters.
// Changes ECX, EDX.
void UpdatePadPressWindow();
// No arguments. Counts down each port's rumble (both motors stop at 0) and
// sends the feedback record of every open port whose last request is not
// pending. Changes EAX, ECX, EDX.
void UpdatePadFeedback();
// The low byte of EAX is replaced by the open-ports mask. Stops the motors of
// every open pad of subtype 1 or 2 (sent by the next UpdatePadFeedback).
// Changes EAX, ECX, EDX.
void StopPadRumble();

}  // namespace game::frame_loop_tasks_maths
