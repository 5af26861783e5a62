// Host game controllers through SDL2's game-controller interface: four fixed
// slots (slot 0 is the first player), hot-plug, promotion of the controller
// the player picks up to slot 0, reads as PadState (with the keyboard mixed in
// for the first player), whether keyboard or controller was used last, rumble,
// and the scripted virtual "Test pad" (RECOMP_PAD_HOST).
#pragma once

#include <cstdint>

#include "app/pad_state.h"

struct _SDL_GameController;
typedef struct _SDL_GameController SDL_GameController;

// Once, after controls.ini is loaded: SDL's game-controller subsystem, the test
// pad, the first scan and the event watch.
void pad_host_start();
// From the window's event pump on every pass: test pad feed, rescan after
// hot-plug, promotion.
void pad_host_pump();
// The state the game sees (remapped; the keyboard for pad 0). 0 or kPadNotConnected.
uint32_t pad_read(uint32_t pad, PadState* out);
// The controller unchanged, without remapping and without the keyboard.
uint32_t pad_read_raw(uint32_t pad, PadState* out);
// The keyboard and mouse as a pad, with its own packet counter. Returns 1.
int pad_keyboard_state(PadState* out);
// Motor speeds (left, right). 0 or kPadNotConnected.
uint32_t pad_set_rumble(uint32_t pad, const uint16_t speeds[2]);
int pad_connected(uint32_t pad);
// 0 with 26 bytes (01 01, then zeros), or kPadNotConnected.
uint32_t pad_capabilities(uint32_t pad, uint32_t flags, uint8_t out[26]);
// 1 while the keyboard and mouse are the input in use.
int pad_keyboard_in_use();
int pad_any_controller();
int pad_take_keyboard_flag();
// SDL joystick instance id of the controller that produced the last controller
// input, -1 none.
int32_t pad_last_active_controller();
// SDL_GameControllerType of the active controller (the slot of the last
// controller input; before any, the first filled slot), -1 when none.
int pad_active_controller_type();
int pad_active_is_playstation();
int pad_active_is_nintendo();

// Where the keyboard and mouse are read (SDL's keyboard state and mouse
// buttons when null). Tests and scripted input replace them.
struct PadHostHooks {
    // At least 512 entries indexed by SDL scancode.
    const uint8_t* (*keyboard_state)() = nullptr;
    // Bit n - 1 for SDL mouse button n.
    uint32_t (*mouse_buttons)() = nullptr;
    // Sends a rumble to a controller (SDL_GameControllerRumble when null).
    int (*rumble)(SDL_GameController* controller, uint16_t low, uint16_t high, uint32_t duration_ms) = nullptr;
};
PadHostHooks& pad_host_hooks();

// Closes every slot, detaches the test pads, removes the event watch and forgets
// all state (tests).
void pad_host_reset();
