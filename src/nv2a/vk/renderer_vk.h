// The NV2A Vulkan renderer as the GPU model sees it: its state record, the
// "Vulkan" RendererOps record, the command pool with the main and auxiliary
// command buffers, the one-off auxiliary submissions, the pending-work step
// that presents the display, and the render-option change.
#pragma once

#include <volk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "nv2a/renderer.h"

struct GpuMemory;

// One per renderer start; allocated zero-filled by pgraph_vk_init and pointed
// to from KelvinContext::vk_renderer.
struct VkRendererState {
    // Device block (filled by the set-up).
    uint32_t api_version = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT debug_messenger = VK_NULL_HANDLE;
    int32_t debug_label_depth = 0;
    uint8_t debug_utils = 0;
    uint8_t custom_border_color = 0;
    uint8_t memory_budget = 0;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkPhysicalDeviceFeatures enabled_features{};
    VkPhysicalDeviceProperties properties{};
    VkDevice device = VK_NULL_HANDLE;
    GpuMemory* allocator = nullptr;

    // Command block.
    int32_t frame_index_submit = 0;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkCommandPool command_pool = VK_NULL_HANDLE;      // the main buffer's
    VkCommandPool aux_command_pool = VK_NULL_HANDLE;  // the auxiliary buffer's
    VkCommandBuffer command_buffers[2] = {};  // 0 main, 1 auxiliary
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkSemaphore aux_done_semaphore = VK_NULL_HANDLE;
    VkFence submit_fence = VK_NULL_HANDLE;
    int32_t recording_start_time = 0;
    uint8_t in_command_buffer = 0;
    int32_t submit_count = 0;
    VkCommandBuffer aux_command_buffer = VK_NULL_HANDLE;
    uint8_t in_aux_command_buffer = 0;
    // Held from pgraph_vk_begin_aux_commands to the end of the submission in
    // pgraph_vk_end_aux_commands, so two threads never record into the one
    // auxiliary buffer at once.
    std::mutex aux_lock;

    // Pending work served by the pusher.
    std::atomic<uint8_t> downloads_pending{0};
    std::atomic<uint8_t> download_dirty_pending{0};
    std::mutex download_lock;
    std::condition_variable download_cond;
    uint8_t download_dirty_complete = 0;
};

// The "Vulkan" renderer's operations (id 2).
extern const RendererOps pgraph_vk_renderer;
// Registers the "Vulkan" row into the renderer registry (call before the
// renderer is selected; more calls do nothing more).
void pgraph_vk_register_renderer();

// The renderer state of the device (null when the renderer does not run).
VkRendererState* pgraph_vk_state(NV2ADevice* dev);

// Starts the renderer: the state, the Vulkan set-up, the command buffers.
void pgraph_vk_init(NV2ADevice* dev, RendererError** error);
void pgraph_vk_finalize(NV2ADevice* dev);

// The main and the auxiliary primary command buffers, each from its own pool
// on the set-up's queue family (RESET_COMMAND_BUFFER), so the two can be
// recorded on different threads. False on failure.
bool pgraph_vk_init_command_buffers(VkRendererState* r);
void pgraph_vk_finalize_command_buffers(VkRendererState* r);

// Takes the auxiliary buffer (waiting while another thread holds it), begins
// it for one submission and returns it.
VkCommandBuffer pgraph_vk_begin_aux_commands(NV2ADevice* dev);
VkCommandBuffer pgraph_vk_begin_aux_commands(VkRendererState* r);
// Ends it, submits it alone under the queue lock, waits for the queue to go
// idle, and gives the buffer back.
void pgraph_vk_end_aux_commands(NV2ADevice* dev, VkCommandBuffer cmd);
void pgraph_vk_end_aux_commands(VkRendererState* r, VkCommandBuffer cmd);

// Pending work between pusher passes (PFIFO lock held): serves the display
// request and a passed early-present deadline by presenting through
// nv2a_present_renderer_picture (context: the device's KelvinContext), and the
// render-option sync request.
void pgraph_vk_process_pending(NV2ADevice* dev);

// Replaces the renderer's present (tests); null restores
// nv2a_present_renderer_picture.
void pgraph_vk_set_present_hook(void (*present)(void* context));

// A render-option change from the presentation: scale and shadow scale are
// clamped to 1..10; nothing happens when all three equal the stored values.
void pgraph_vk_set_render_options(NV2ADevice* dev, int32_t scale, int32_t anisotropy, int32_t shadow_scale);
void pgraph_vk_sync_request(NV2ADevice* dev);
void pgraph_vk_sync_wait(NV2ADevice* dev);

// Process-wide render settings.
struct PgraphVkRenderSettings {
    std::atomic<int32_t> anisotropy{-1};   // -1 until the first change
    std::atomic<int32_t> shadow_scale{0};  // 0 until set
    std::atomic<uint8_t> sampler_reset{0};
};
PgraphVkRenderSettings& pgraph_vk_render_settings();
