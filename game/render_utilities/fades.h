// Fade chains and parameter steps.
//
// FadeEntry (20 bytes, a pool of 128): +0 byte in use, +1 byte (cleared with
// +0), +2 u16 duration in frames, +4 u16 frames remaining, +6 u16 (cleared
// with +4), +8 f32 start value, +12 f32 end value, +16 next entry of the
// chain (0 = end). A chain is a u32 head word in its owner. An entry's value:
// the end value when no frames remain, the start value while more frames
// remain than the duration, else end + (start - end) * remaining / duration.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kInitFadePoolAddress = 0x308e30;
inline constexpr uint32_t kTickFadesAddress = 0x308e70;
inline constexpr uint32_t kEvaluateFadeChainAddress = 0x308eb0;
inline constexpr uint32_t kBakeFadeChainAddress = 0x308f80;
inline constexpr uint32_t kStepCyclicIndexAddress = 0x12aac0;

inline constexpr uint32_t kFadePool = 0x954728;
inline constexpr uint32_t kFadePoolCount = 128;
inline constexpr uint32_t kFadeEntrySize = 20;
inline constexpr uint32_t kFadeInUse = 0;
inline constexpr uint32_t kFadeFlag = 1;
inline constexpr uint32_t kFadeDuration = 2;
inline constexpr uint32_t kFadeRemaining = 4;
inline constexpr uint32_t kFadeSpare = 6;
inline constexpr uint32_t kFadeStart = 8;
inline constexpr uint32_t kFadeEnd = 12;
inline constexpr uint32_t kFadeNext = 16;
// Entries in use, and the countdown switch (1 after start-up).
inline constexpr uint32_t kFadeCount = 0xc05e40;
inline constexpr uint32_t kFadeCountdownOn = 0x44b3bc;

// The object fields the index step uses: +4 i32 modulus, +40 i32 index.
inline constexpr uint32_t kCyclicModulus = 4;
inline constexpr uint32_t kCyclicIndex = 40;

// Count 0, countdown on, every entry free and unlinked. Changes EAX, ECX.
void InitFadePool();
// When the countdown is on: one frame off the remaining frames of as many
// in-use entries as the count says, from the pool's start. Changes EAX, ECX,
// EDX.
void TickFades();
// Stack 1: address of a chain head, stack 2: address of an f32 base (the
// caller removes them). ST(0) = the base (as on entry) times the value of every
// entry of the chain; entries that have run out (not in use or no frames left)
// are folded into the base, unlinked and freed. Changes EAX, ECX, EDX.
void EvaluateFadeChain();
// Stack 1: chain head address, stack 2: f32 base address (the caller removes
// them). Folds every entry into the base, frees them all and empties the
// chain. Changes EAX, ECX, EDX.
void BakeFadeChain();
// Stack 1: object, stack 2: not read, stack 3: i32 step (the caller removes
// them). Object +40 = (+40 + step + +4) modulo +4 (signed). Changes EAX, ECX,
// EDX.
void StepCyclicIndex();

// The eleven parameter steps: stack 1 not read, stack 2: object, stack 3: i32
// step (the caller removes them). The f32 at object +k moves by step times the
// step rate, then is held at or below the step's bound and at or above 0.0.
// Changes EAX, XMM0, XMM1. Each is a callback the game's data names.
inline constexpr uint32_t kStepFadeParameterAddress = 0x12aae0;          // +224, bound 0x4148cc
inline constexpr uint32_t kStepFadeParameter_0x12ab30Address = 0x12ab30;  // +192, bound 0x4148c8
inline constexpr uint32_t kStepFadeParameter_0x12ab80Address = 0x12ab80;  // +196
inline constexpr uint32_t kStepFadeParameter_0x12abd0Address = 0x12abd0;  // +200
inline constexpr uint32_t kStepFadeParameter_0x12ac20Address = 0x12ac20;  // +204
inline constexpr uint32_t kStepFadeParameter_0x12ac70Address = 0x12ac70;  // +228
inline constexpr uint32_t kStepFadeParameter_0x12acc0Address = 0x12acc0;  // +232, bound 0x4148cc
inline constexpr uint32_t kStepFadeParameter_0x12ad10Address = 0x12ad10;  // +208
inline constexpr uint32_t kStepFadeParameter_0x12ad60Address = 0x12ad60;  // +212
inline constexpr uint32_t kStepFadeParameter_0x12adb0Address = 0x12adb0;  // +216
inline constexpr uint32_t kStepFadeParameter_0x12ae00Address = 0x12ae00;  // +220
void StepFadeParameter();
void StepFadeParameter_0x12ab30();
void StepFadeParameter_0x12ab80();
void StepFadeParameter_0x12abd0();
void StepFadeParameter_0x12ac20();
void StepFadeParameter_0x12ac70();
void StepFadeParameter_0x12acc0();
void StepFadeParameter_0x12ad10();
void StepFadeParameter_0x12ad60();
void StepFadeParameter_0x12adb0();
void StepFadeParameter_0x12ae00();

}  // namespace game::render_utilities
