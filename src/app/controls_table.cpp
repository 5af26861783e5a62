// The 33 player actions: names, help lines, default inputs and what each one
// produces on the emulated Xbox pad.
#include <SDL2/SDL_scancode.h>

#include "app/controls.h"

namespace {

constexpr InputCode key(SDL_Scancode s) { return static_cast<InputCode>(s); }
constexpr InputCode kMouseLeft = input_mouse(1);
constexpr InputCode kMouseMiddle = input_mouse(2);
constexpr InputCode kMouseRight = input_mouse(3);
constexpr InputCode pad(PadButton b) { return input_pad(b); }

constexpr ActionTarget digital(uint16_t bit) { return {kTargetDigital, bit, 0}; }
constexpr ActionTarget analog(PadAnalog button) { return {kTargetAnalog, static_cast<uint16_t>(button), 0}; }
constexpr ActionTarget chord(PadAnalog a, PadAnalog b) {
    return {kTargetChord, static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
}
constexpr ActionTarget axis(PadStick stick, bool negative) {
    return {kTargetAxis, static_cast<uint16_t>(stick), static_cast<uint16_t>(negative ? 1 : 0)};
}
constexpr ActionTarget runtime(uint16_t bit) { return {kTargetRuntime, bit, 0}; }

constexpr const char kMoveHelp[] = "Moves Joren (the left stick).";
constexpr const char kCameraHelp[] = "Turns the camera (the right stick; the mouse too).";
constexpr const char kDpadHelp[] = "The controller's directional pad.";

}  // namespace

const ControlAction kControlActions[kControlActionCount] = {
    {"Attack", "attack", "A quick strike.", {kMouseLeft, key(SDL_SCANCODE_J)}, pad(kPadButtonX), analog(kPadX)},
    {"Special Attack", "special_attack", "A strong strike.", {kMouseRight, key(SDL_SCANCODE_K)}, pad(kPadButtonY),
     analog(kPadY)},
    {"Jump", "jump", "Jump; at a wall, run along it.", {key(SDL_SCANCODE_SPACE), 0}, pad(kPadButtonA), analog(kPadA)},
    {"Projectile Weapon", "projectile", "Throws the projectile weapon.", {key(SDL_SCANCODE_E), 0}, pad(kPadButtonB),
     analog(kPadB)},
    {"Duver", "duver", "Casts the duver (Special Attack and Projectile together).", {key(SDL_SCANCODE_F), 0}, 0,
     chord(kPadY, kPadB)},
    {"Wind Run", "wind_run", "Runs at the nearest enemy (Attack and Jump together).", {key(SDL_SCANCODE_C), 0}, 0,
     chord(kPadX, kPadA)},
    {"Guard", "guard", "Blocks; with a direction, rolls.", {key(SDL_SCANCODE_LSHIFT), key(SDL_SCANCODE_RSHIFT)},
     pad(kPadButtonLT), analog(kPadLeftTrigger)},
    {"Center Camera", "center_camera", "Turns the camera behind Joren.", {key(SDL_SCANCODE_Q), kMouseMiddle},
     pad(kPadButtonRT), analog(kPadRightTrigger)},
    {"Display Map", "map", "Shows the map.", {key(SDL_SCANCODE_TAB), 0}, pad(kPadButtonLB), analog(kPadBlack)},
    {"Karma Window On/Off", "karma_window", "Shows or hides the karma window.", {key(SDL_SCANCODE_R), 0},
     pad(kPadButtonRB), analog(kPadWhite)},
    {"Pause", "pause", "The pause menu.", {key(SDL_SCANCODE_ESCAPE), key(SDL_SCANCODE_RETURN)}, pad(kPadButtonStart),
     digital(kPadStart)},
    {"Back", "back", "The controller's Back button.", {key(SDL_SCANCODE_BACKSPACE), 0}, pad(kPadButtonBack),
     digital(kPadBack)},
    {"Left Stick Button", "first_person", "The controller's left stick button.", {key(SDL_SCANCODE_Z), 0},
     pad(kPadButtonLS), digital(kPadLeftThumb)},
    {"Toggle Camera Mode", "right_stick",
     "Switches the right stick between turning the camera and looking in first person (the right stick's button).",
     {key(SDL_SCANCODE_V), 0}, pad(kPadButtonRS), digital(kPadRightThumb)},
    {"Move Forward", "move_forward", kMoveHelp, {key(SDL_SCANCODE_W), 0}, 0, axis(kPadLeftY, false)},
    {"Move Back", "move_back", kMoveHelp, {key(SDL_SCANCODE_S), 0}, 0, axis(kPadLeftY, true)},
    {"Move Left", "move_left", kMoveHelp, {key(SDL_SCANCODE_A), 0}, 0, axis(kPadLeftX, true)},
    {"Move Right", "move_right", kMoveHelp, {key(SDL_SCANCODE_D), 0}, 0, axis(kPadLeftX, false)},
    {"Camera Up", "camera_up", kCameraHelp, {key(SDL_SCANCODE_KP_8), 0}, 0, axis(kPadRightY, false)},
    {"Camera Down", "camera_down", kCameraHelp, {key(SDL_SCANCODE_KP_5), 0}, 0, axis(kPadRightY, true)},
    {"Camera Left", "camera_left", kCameraHelp, {key(SDL_SCANCODE_KP_4), 0}, 0, axis(kPadRightX, true)},
    {"Camera Right", "camera_right", kCameraHelp, {key(SDL_SCANCODE_KP_6), 0}, 0, axis(kPadRightX, false)},
    {"D-Pad Up", "dpad_up", kDpadHelp, {key(SDL_SCANCODE_UP), 0}, pad(kPadButtonDpadUp), digital(kPadDpadUp)},
    {"D-Pad Down", "dpad_down", kDpadHelp, {key(SDL_SCANCODE_DOWN), 0}, pad(kPadButtonDpadDown), digital(kPadDpadDown)},
    {"D-Pad Left", "dpad_left", kDpadHelp, {key(SDL_SCANCODE_LEFT), 0}, pad(kPadButtonDpadLeft), digital(kPadDpadLeft)},
    {"D-Pad Right", "dpad_right", kDpadHelp, {key(SDL_SCANCODE_RIGHT), 0}, pad(kPadButtonDpadRight),
     digital(kPadDpadRight)},
    {"Quick Menu: Category Up", "quick_weapons", "Opens Melee Weapons; while open, selects the previous category.",
     {key(SDL_SCANCODE_UP), key(SDL_SCANCODE_1)}, pad(kPadButtonDpadUp), runtime(0x01)},
    {"Quick Menu: Category Down", "quick_items", "Opens Consumables; while open, selects the next category.",
     {key(SDL_SCANCODE_DOWN), key(SDL_SCANCODE_2)}, pad(kPadButtonDpadDown), runtime(0x02)},
    {"Quick Menu: Previous", "quick_left",
     "Opens the melee weapons on the card before; while open, selects the previous entry.",
     {key(SDL_SCANCODE_LEFT), 0}, pad(kPadButtonDpadLeft), runtime(0x04)},
    {"Quick Menu: Next", "quick_right",
     "Opens the melee weapons on the next card; while open, selects the next entry.", {key(SDL_SCANCODE_RIGHT), 0},
     pad(kPadButtonDpadRight), runtime(0x08)},
    {"Quick Menu: Confirm", "quick_confirm", "Equips the selected weapon or Duver, or uses the selected item.",
     {key(SDL_SCANCODE_RETURN), 0}, pad(kPadButtonA), runtime(0x10)},
    {"Quick Menu: Cancel", "quick_cancel", "Closes the quick menu without applying the selection.",
     {key(SDL_SCANCODE_ESCAPE), key(SDL_SCANCODE_BACKSPACE)}, pad(kPadButtonB), runtime(0x20)},
    {"Toggle HUD", "toggle_hud", "Shows or hides the HUD (Display & Audio > HUD). Not bound unless chosen.", {0, 0}, 0,
     runtime(0x40)},
};
