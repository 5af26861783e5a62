// The guest main thread: the host thread on which the game runs. It plays the
// part of the console's boot: it loads default.xbe, builds the guest address
// space from it, brings up the emulated hardware and the two kernel layers,
// prepares the dispatch of translated code and calls the game's entry point,
// which never comes back in a normal run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "game/frame_loop_tasks_maths/game_main.h"
#include "guest/layout_addresses.h"

// Guest values the boot fixes: the executable's entry routine and this
// thread's guest esp.
inline constexpr uint32_t kGameEntryPoint = game::frame_loop_tasks_maths::kGameEntryAddress;
inline constexpr uint32_t kBootStackPointer = guest::kBootEsp;
// The game's Direct3D device word and the offsets of its push-buffer PUT and
// GET words: without a GPU model a mirror copies PUT to GET, so the game's
// waits for the GPU complete at once.
inline constexpr uint32_t kD3dDeviceWord = 0x3D83C8;
inline constexpr uint32_t kD3dDevicePutOffset = 0x2C;
inline constexpr uint32_t kD3dDeviceGetOffset = 0x30;
// The guest words the positional mixer reads for the listener.
inline constexpr uint32_t kListenerPosition = 0x395430;
inline constexpr uint32_t kListenerOrientation = 0x383E70;

// Reads "<game_folder>/default.xbe" whole into image. On failure (no file,
// empty, unreadable, no memory) prints the "Cannot read" message and returns
// false; on success prints "XBE loaded: <n> bytes".
bool boot_read_xbe(const char* game_folder, std::vector<uint8_t>* image);

// The boot from the memory layout to the last step before the game (the
// runtime's texts injected). 0 when the game may start, else the exit code of
// the failure, after its message. The image must live for the whole run.
int boot_bring_up(const uint8_t* image, size_t size);

// Calls the game's entry point on this thread as a dispatched call: with no
// translation of it in the program's table the call is reported and returns.
void boot_enter_game();

// Thread routine (no argument). Does not return: ends the process with 0 when
// the game returns, with 1 when the boot fails.
uint32_t guest_main_thread(void* unused);
