// The present pacer: shows each finished picture of the host renderer at the
// moment the renderer chose for it. The renderer hands over an image handle
// (a VkImage as a 64-bit value) with its size and a due time in monotonic
// microseconds; the pacer queues it and its thread "present-pacer" shows it at
// that time. Showing a picture makes it the current picture and, once the
// NV2A renderer has presented once (so the presenter context is known), runs
// the frame presentation for it.
//
// Pictures belong to the caller: the pacer copies nothing and frees nothing.
// No Vulkan types here; the swapchain code installs the frame presentation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// One queued picture (24 bytes).
struct PacerEntry {
    uint64_t image;
    int32_t width;
    int32_t height;
    int64_t due;  // monotonic microseconds
};
static_assert(sizeof(PacerEntry) == 24);

inline constexpr int kPacerQueueSize = 8;

// The current picture. Written under the present lock; read by the frame
// presentation (under the frame lock) and by the FPS statistics.
struct PresentedPicture {
    std::atomic<int64_t> shown_at{0};  // monotonic µs of the show
    std::atomic<int32_t> width{0};
    std::atomic<int32_t> height{0};
    std::atomic<uint64_t> image{0};  // 0 = no picture
    std::atomic<int64_t> last_show{0};     // 0 before the first show
    std::atomic<int64_t> max_interval{0};  // longest gap between shows; taken by exchange
    std::atomic<int32_t> shown_count{0};
    std::atomic<int32_t> shown_seq{0};      // raised after the fields above are stored
    std::atomic<int32_t> presented_seq{0};  // shown_seq of the picture that last reached a present
};

PresentedPicture& nv2a_presented_picture();

// Queues a picture due at `due` (monotonic µs). The first call starts the
// pacer thread. A full queue never blocks: its oldest pictures are shown at
// once until there is room. A due time earlier than the last queued one is
// raised to it, so due times never go backwards.
void nv2a_present_at(uint64_t image, int32_t width, int32_t height, int64_t due);

// Shows a picture at once, after showing every queued picture in order.
// With a null image the queue is dropped unshown and the current picture is
// forgotten.
//
// Caution for callers that stop presenting with nv2a_present_now(0, 0, 0):
// this call takes the present lock and then the frame lock, so it also waits
// for a present that is under way. It returns only after no present can be
// reading the caller's old image from the CPU side; the GPU may still be
// reading it, so wait for the queue to go idle (under the queue lock) before
// destroying the image.
void nv2a_present_now(uint64_t image, int32_t width, int32_t height);

// Shows every queued picture at once, in order (before the caller replaces its
// output image).
void nv2a_present_flush();

// 1 when nv2a_present_at was called since the last take (FPS statistics).
int32_t nv2a_pacer_take_used();

// Copies the queue (head first) into out (room for kPacerQueueSize entries)
// and returns how many entries it holds.
int nv2a_pacer_queue_snapshot(PacerEntry* out);

// The frame presentation the pacer runs for a shown picture: the swapchain
// code installs its own. options_pending answers whether a render-options
// change waits for the NV2A renderer's own present (then the pacer only makes
// the picture current); null counts as "no change pending".
struct PacerPresentHooks {
    void (*present_frame)(void* context, bool from_renderer) = nullptr;
    bool (*options_pending)() = nullptr;
};
void nv2a_pacer_set_present_hooks(const PacerPresentHooks& hooks);

// The NV2A device's graphics-engine state through which presents reach the
// Vulkan device; null until the NV2A renderer's first own present stores it.
void nv2a_set_presenter_context(void* context);
void* nv2a_presenter_context();

// Serialises every run of the frame presentation, from the pacer or the NV2A
// renderer. Lock order: present lock before frame lock.
std::mutex& nv2a_frame_lock();
