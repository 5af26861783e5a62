// The headless device acknowledgement thread and its register mirrors.
//
// The game's graphics and audio libraries poll hardware registers and fences in
// guest memory. While no device model consumes them, one host thread (outside
// the virtual CPU) keeps the apertures looking like an idle machine: interrupt
// and busy bits acknowledged, the push buffer's GET following PUT, registered
// fence and counter words copied, frame counters advanced, DSP command words
// completed, held words held, the kernel tick count and the APU sample counter
// moving. Once the NV2A model takes the register aperture, only the parts that
// do not touch the GPU registers keep running.
//
// The memory layout starts and stops the thread through its hooks, which
// nv2a_install_seams fills (nv2a/seams.h).
#pragma once

#include <cstdint>

// Mirrors, at most 4 of each kind; -1 when full. Called before the game runs.
int32_t nv2a_add_fence_mirror(uint32_t device_pointer, uint32_t put_offset, uint32_t get_offset);
int32_t nv2a_add_counter_mirror(uint32_t device_pointer, uint32_t source_offset, uint32_t destination_offset);
int32_t nv2a_add_frame_counter(uint32_t device_pointer, uint32_t offset);
// An external frame (a software renderer): every frame counter once, and the
// thread stops advancing them for 2 s.
void nv2a_frame_counter_tick();

void xbox_SetFramebuffer(uint32_t address, uint32_t pitch);
uint32_t xbox_GetFramebuffer(uint32_t* pitch);

// The NV2A model takes the register aperture: the thread stops touching it and
// the fence mirrors go. Returns the aperture's host address (null without one).
uint8_t* xbox_TakeNv2aAperture();

// Started by the memory layout once the NV2A aperture exists (reads
// RECOMP_DSP_ACK and RECOMP_POKE first); stopped by its shutdown, which waits
// for the thread to end.
void headless_start();
void headless_stop();
bool headless_running();

// One pass of the thread's loop, without the pause after it. For tests, on a
// layout whose thread is not running.
void headless_pass();
// Passes made by the thread so far.
uint64_t headless_pass_count();
// Push-buffer wraps seen so far.
uint32_t headless_pushbuffer_wraps();
// Forgets every mirror, counter and setting (tests).
void headless_reset();
