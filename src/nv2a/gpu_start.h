// GPU start: brings the NV2A model up once the guest memory layout exists.
// It takes the register aperture over from the headless register mirrors,
// traps it, starts dirty tracking, installs the kernel hooks, initialises the
// device record and starts the device threads (the pusher and the vertical
// blank). Also the named-thread starter every NV2A thread uses, and the
// status line of the hang report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
struct Thread;
}

// What the guest main thread passes.
struct GpuStartConfig {
    int32_t scale = 0;           // 0: take NV2A_SCALE
    double refresh_hz = 0.0;     // <= 0: the default (60 Hz, or NV2A_REFRESH_HZ)
    uint8_t null_renderer = 0;   // 1: the Null renderer instead of the Vulkan one
};

// The device configuration GPU start builds (copied into nv2a_config by
// device init).
struct Nv2aConfig {
    uint8_t* ram = nullptr;            // host address of guest 0x80000000
    uint64_t ram_size = 0x8000000;     // 128 MB
    uint8_t* pramin = nullptr;         // host address of aperture offset 0x700000
    void (*irq)(int32_t level) = nullptr;  // drives the interrupt line
    int32_t scale = 1;
    double refresh_hz = 0.0;
    uint8_t vk_validation = 0;
    uint8_t null_renderer = 0;
    uint8_t statistics = 0;
    uint64_t (*clock)() = nullptr;     // monotonic ns for PTIMER; null = the host clock (tests inject one)
};
extern Nv2aConfig nv2a_config;
extern double nv2a_refresh_hz;  // 60.0 until device init says otherwise
extern int32_t nv2a_scale;      // at least 1
extern uint8_t nv2a_vk_validation;

// Fills nv2a_device from the config, makes it the model's device and starts
// the pusher and vertical-blank threads. Returns 0.
int nv2a_device_init(const Nv2aConfig& config);
// Stops both threads and detaches the device (tests).
void nv2a_device_shutdown();

// 0 on success, -1 on failure (layout missing, aperture cannot be trapped,
// device init failed). Called once, by the guest main thread.
int nv2a_gpu_start(const GpuStartConfig& config);

// True once nv2a_gpu_start has succeeded.
bool nv2a_gpu_started();
// Undoes nv2a_gpu_start: threads stopped, the aperture open again, dirty
// tracking and the kernel hooks removed (tests; the run's GPU lasts until the
// process ends).
void nv2a_gpu_stop();

// Starts a named device thread (the name is cut to 15 characters for the
// host) with a 32 MB stack running fn(arg). With keep the caller gets the
// thread's record (one reference, for a later join); otherwise null. A thread
// that cannot be created ends the process with "nv2a: cannot start thread
// <name>".
using Nv2aThreadFn = uint32_t (*)(void* arg);
platform::Thread* nv2a_start_thread(const char* name, Nv2aThreadFn fn, void* arg, bool keep = false);

// One status line for the hang report; returns the length written.
size_t nv2a_format_status(char* buffer, size_t size);

// Error records of a renderer start-up (released with nv2a_error_free).
// nv2a_error_set formats a message into a new record and stores it in *out;
// with out null, or out naming either of the two fatal targets below, it
// prints "nv2a: fatal: <message>" and aborts the process instead.
// nv2a_error_prepend puts a formatted text in front of the message of *out
// (nothing when out or *out is null).
struct RendererError;
extern RendererError* nv2a_error_fatal;
extern RendererError* nv2a_error_abort;
void nv2a_error_set(RendererError** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void nv2a_error_prepend(RendererError** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
