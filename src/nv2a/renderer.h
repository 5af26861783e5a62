// The renderer registry: the NV2A model draws through a table of operations
// registered under a small id (0 "Null", 2 "Vulkan"). The pusher thread
// selects the configured renderer before its first pass and falls back to the
// default one when it cannot start; when none starts the process ends with
// the shell's fatal Vulkan stop. Also the GPU wait that lets another thread
// block until a counter the model advances reaches a target, the report
// writer of the report methods, and the once-every-5-seconds CPU load report.
#pragma once

#include <cstdint>
#include <string>

struct NV2ADevice;
struct KelvinContext;

// An error record of a renderer start-up. The record and its message are
// allocated with malloc; nv2a_error_free releases both.
struct RendererError {
    char* message;
};
void nv2a_error_free(RendererError* error);

// The operations of a renderer, in slot order. Every slot may be null; all run
// on the pusher thread.
struct RendererOps {
    uint32_t id;                                                // registry index 0..2
    const char* name;                                           // "Vulkan", "Null"
    void (*early_init)();                                       // never called by the model
    void (*init)(NV2ADevice* dev, RendererError** error);       // selection
    void (*finalize)(NV2ADevice* dev);                          // never called by the model
    void (*clear_report_value)(NV2ADevice* dev);                // method 0x17C8
    void (*clear_surface)(NV2ADevice* dev, uint32_t parameter);  // method 0x1D94
    void (*draw_begin)(NV2ADevice* dev, KelvinContext* kelvin);  // 0x17FC with a primitive
    void (*draw_end)(NV2ADevice* dev, KelvinContext* kelvin, uint32_t primitive);  // 0x17FC with 0
    void (*flip_stall)(NV2ADevice* dev);                        // method 0x130
    void (*flush_draw)(NV2ADevice* dev, uint32_t index);        // collected vertices must be drawn
    void (*get_report)(NV2ADevice* dev, uint32_t parameter);    // method 0x17D0
    void (*image_blit)(NV2ADevice* dev);                        // image-blit class, 0x308
    void (*spare14)(NV2ADevice* dev);
    void (*spare15)(NV2ADevice* dev);
    void (*spare16)(NV2ADevice* dev);
    void (*spare17)(NV2ADevice* dev);
    void (*process_pending)(NV2ADevice* dev);                   // top of every pusher pass (PFIFO lock held)
    void (*flush)(NV2ADevice* dev);                             // after every pusher pass
    void* empty20;                                              // never set
    void (*surface_update)(NV2ADevice* dev, bool upload, bool color_write, bool zeta_write);
    void (*spare22)(NV2ADevice* dev);
    void (*spare23)(NV2ADevice* dev);
    void (*spare24)(NV2ADevice* dev);
    // The host triangle rotations (four u16) for geometry shader generation.
    const uint16_t* (*shader_table)(KelvinContext* kelvin, void* record);
};

inline constexpr uint32_t kRendererNull = 0;
inline constexpr uint32_t kRendererVulkan = 2;
inline constexpr uint32_t kRendererSlots = 3;

// The Null renderer's table (id 0).
extern const RendererOps nv2a_null_renderer;

// The configured renderer id: 0 with the null-renderer flag, else 2. Set by
// device init; changed only by the selection's fall-back.
extern uint32_t nv2a_configured_renderer;

// renderer_table[ops->id] = ops (ids 0..2; others are refused with a line).
void renderer_register(const RendererOps* ops);
const RendererOps* renderer_lookup(uint32_t id);
// Registers the renderers this library has (the Null renderer, and the Vulkan
// one once it exists). Runs once; renderer_select calls it first.
void nv2a_register_renderers();
// Empties the registry (tests).
void renderer_registry_reset();

// Makes the configured renderer the active one and runs its init: false (with
// "nv2a error: ..." on stderr) when it is not registered or its init reports an
// error.
bool renderer_try_init(KelvinContext* kelvin);
// Chooses and starts a renderer on the pusher thread before its first pass:
// the configured one, else the default (2 when registered, else 0), else the
// process ends with "Fatal error: cannot initialize renderer".
void renderer_select(KelvinContext* kelvin);

// Writes a 16-byte report (the 64-bit 0x0011223344556677, the value, 0) into
// the report DMA object at offset & 0xFFFFFF. A report that does not lie
// wholly inside the object's limit and inside mapped RAM is dropped with a
// rate-limited line.
void pgraph_write_report(NV2ADevice* dev, uint32_t offset, uint32_t value);
// Reports dropped so far.
uint32_t pgraph_reports_dropped();

// Blocks until the counter has reached the target, within slack: returns once
// target - *counter, taken as a signed 32-bit distance, is at most slack (so a
// counter already past its target returns at once). Re-checks at every wake-up
// and at least every 1 ms; with VLK_GPU_WAIT_RELEASE=1 the virtual CPU is
// released for the whole wait, otherwise it is yielded at each re-check.
void nv2a_gpu_wait(const uint32_t* counter, uint32_t target, uint32_t slack);
// The same on the pusher's DMA get cell.
void nv2a_gpu_wait_reference(uint32_t target, uint32_t slack);
// Wakes the GPU waiters when there are any (the pusher every 64 steps and at
// the end of every pass; the semaphore release).
void nv2a_gpu_waiters_wake();
// Threads blocked in nv2a_gpu_wait now.
int32_t nv2a_gpu_waiters();

// CPU load report. Slots: 0 "game" (sampled by the host Direct3D renderer at
// every Swap), 1 "GPU model" (the pusher, every 16th pass), 2 "audio" (the
// mixer).
inline constexpr uint32_t kLoadSlots = 3;
// Stores the calling thread's CPU time (microseconds) in a slot (0..2).
void nv2a_load_sample_thread(uint32_t slot);
// At most one "[LOAD]" line per 5 s with each slot's CPU milliseconds per
// second since the previous report and the whole process's; the first call
// only starts the clock.
void nv2a_load_report();
// The report's work with the clock, the process's CPU time and the CPU count
// given: the line to print (without its end), or empty when nothing is due.
std::string nv2a_load_report_line(uint64_t now_us, uint64_t process_us, int cpus);
// Stores a sample as nv2a_load_sample_thread would (tests).
void nv2a_load_set_sample(uint32_t slot, uint64_t microseconds);
// Forgets the samples and the last report (tests).
void nv2a_load_reset();
