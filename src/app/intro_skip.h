// The intro skip: the game's warning and logo screens wait for Start, so while
// the game reads its first archive the picture is hidden and Start is pressed
// on the first pad until the game reads an archive that is not part of the
// intro (or a fixed number of presses ran out). It works only through the
// kernel's file-read hook and the first pad's synthesised buttons
// (pad_synthetic_buttons, bit 0x10).
#pragma once

#include <cstdint>

// The services the skip calls; tests replace entries. Null entries: the
// picture and the movie watch are left alone, sleeps use the host clock and
// threads are real detached threads.
struct IntroSkipHooks {
    void (*set_picture_hidden)(int hidden) = nullptr;
    // The game patches' movie watch sees every read path.
    void (*note_file_read)(const char* path) = nullptr;
    void (*sleep_ms)(uint32_t ms) = nullptr;
    // Runs routine on a detached host thread.
    void (*start_thread)(void (*routine)()) = nullptr;
};
IntroSkipHooks& intro_skip_hooks();

// The file-read hook (count is not used).
void intro_skip_on_read(const char* path, int64_t offset, uint32_t count);
// Thread routine: waits, presses Start up to 37 times while no other archive
// was read, then shows the picture again.
void intro_skip_press_start();
// Thread routine: after 15 s shows the picture when the skip never started.
void intro_skip_give_up();

// Start-up's two entries: the give-up thread, and the hook on the kernel's reads.
void intro_skip_start_give_up();
void intro_skip_install_read_hook();

bool intro_skip_started();
bool intro_skip_other_archive_read();
// Forgets the state and empties the hooks (tests).
void intro_skip_reset();
