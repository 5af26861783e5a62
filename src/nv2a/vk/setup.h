// The one Vulkan instance and logical device of the program. The NV2A Vulkan
// renderer creates them when it starts; the host Direct3D renderer borrows them
// through pgraph_vk_get_shared_device and shares the single queue under
// pgraph_vk_queue_lock. Also the small device routines the renderer uses
// (queue family, memory type, device extensions), the debug messenger, the
// tear-down and the external-presenter switch.
//
// Every Vulkan command is called through volk's function slots. When dynamic
// rendering and synchronization2 come from their extensions (a driver below
// 1.3, or NV2A_VK_NO13), the KHR commands are loaded into the core slots
// (vkCmdBeginRendering, vkCmdEndRendering, vkCmdPipelineBarrier2), so callers
// always use the core names.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct NV2ADevice;
struct RendererError;
struct VkRendererState;

// The record handed to the host renderer (one static instance).
struct SharedVulkanDevice {
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    uint32_t queue_family;
    VkQueue queue;
    uint8_t dynamic_rendering;  // dynamic rendering and synchronization2 both usable
    uint8_t push_descriptor;    // VK_KHR_push_descriptor enabled
    uint32_t api_version;
};

// What the set-up needs of the game window. A null slot takes the window's own
// answer (nv2a_vulkan_instance_extensions, nv2a_vulkan_create_surface,
// nv2a_vulkan_can_present), which without a window is: no window extensions,
// no surface, every queue family can present. A null presenter_destroy
// destroys nothing.
struct PgraphVkWindowHooks {
    // The instance extensions the window needs (at most 16), or null with
    // *count 0 when there is no window.
    const char* const* (*instance_extensions)(uint32_t* count) = nullptr;
    // Creates the window's surface on the new instance (nothing without a window).
    void (*create_surface)(VkInstance instance) = nullptr;
    // Whether the family can present to the window (true when no surface exists).
    bool (*can_present)(VkPhysicalDevice physical_device, uint32_t family) = nullptr;
    // Releases the presentation resources, the swapchain and the window's
    // surface (before the device goes).
    void (*presenter_destroy)(NV2ADevice* dev) = nullptr;
};
// Installs the window hooks (copied); null removes them.
void pgraph_vk_set_window_hooks(const PgraphVkWindowHooks* hooks);

// Builds the instance, device, queue and GPU-memory layer into the renderer's
// device block. On failure the error record gets the message (behind
// "Failed to initialize Vulkan renderer: "), everything built is torn down and
// the shared-device state becomes -1. Runs once per process.
void pgraph_vk_init_instance(VkRendererState* r, RendererError** error);
void pgraph_vk_init_instance(NV2ADevice* dev, RendererError** error);
// Tears down what exists: presentation (through the window hooks) when a
// device exists, the GPU-memory layer, the device, the messenger, the
// instance, then volk's loader state. Handles are nulled. The shared-device
// state is left as it is.
void pgraph_vk_finalize_instance(VkRendererState* r, NV2ADevice* dev = nullptr);
void pgraph_vk_finalize_instance(NV2ADevice* dev);

// 0 while no set-up has finished, 1 after a successful one, -1 after a failed
// one. At 1 with out non-null, copies the record.
int32_t pgraph_vk_get_shared_device(SharedVulkanDevice* out);

// The external-presenter switch (pgraph_vk_set_external_presenter) lives with
// the pusher, which reads it: nv2a/pusher.h.

// Serialises every use of the shared queue by either renderer: vkQueueSubmit,
// vkQueueWaitIdle, vkDeviceWaitIdle, vkQueuePresentKHR. Never held while
// waiting on a fence, acquiring an image or creating a swapchain.
void pgraph_vk_queue_lock();
void pgraph_vk_queue_unlock();

// The names of the required device features the chosen device lacks, joined
// by ", " ("" when none); null before the feature check ran.
const char* pgraph_vk_missing_features();

bool pgraph_vk_device_suitable(VkPhysicalDevice physical_device);
std::vector<VkExtensionProperties> pgraph_vk_device_extensions(VkPhysicalDevice physical_device);
// The first family with GRAPHICS and COMPUTE that can present; 0xFFFFFFFF when none.
uint32_t pgraph_vk_find_queue_family(VkPhysicalDevice physical_device);
// The first memory type in type_bits with all the required flags; 0xFFFFFFFF when none.
uint32_t pgraph_vk_find_memory_type(VkPhysicalDevice physical_device, uint32_t type_bits,
                                    VkMemoryPropertyFlags required);

// The debug messenger's callback: prints "[vk] <text>", passes the message on
// to the debug sink when one is installed, and returns VK_FALSE.
VKAPI_ATTR VkBool32 VKAPI_CALL pgraph_vk_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT types,
                                                       const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                       void* user);
// A receiver of every debug message (tests fail on validation errors); null removes it.
using PgraphVkDebugSink = void (*)(VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char* text);
void pgraph_vk_set_debug_sink(PgraphVkDebugSink sink);

// --- Steps of the set-up that work on plain data (also used by tests) ---

// The required and optional core features, in the order they are checked.
struct PgraphVkFeatureRow {
    const char* name;
    size_t offset;  // of the VkBool32 in VkPhysicalDeviceFeatures
    bool required;
};
inline constexpr int kPgraphVkFeatureRows = 10;
extern const PgraphVkFeatureRow pgraph_vk_feature_rows[kPgraphVkFeatureRows];
// Walks the table: every row's enabled field takes the supported value; each
// required row not supported appends its name to missing (", " between names,
// never past missing_size - 1 characters) and prints an error line. Returns
// false when a required feature is missing.
bool pgraph_vk_check_features(const VkPhysicalDeviceFeatures& supported, VkPhysicalDeviceFeatures* enabled,
                              char* missing, size_t missing_size);

// One physical device as the choice sees it.
struct PgraphVkCandidate {
    VkPhysicalDeviceType type;
    bool suitable;
};
// The first suitable discrete GPU, else the first suitable device; -1 when none.
int pgraph_vk_choose_device(const PgraphVkCandidate* candidates, size_t count);

// The API version the instance asks for: the loader's answer capped at 1.3
// (1.2 with no13); 0 when it is below 1.1 or the loader has no answer
// (loader_version 0).
uint32_t pgraph_vk_pick_api_version(uint32_t loader_version, bool no13);

// Forgets the shared-device state, the record, the feature check and the
// flags (tests; the program sets up once).
void pgraph_vk_setup_reset();
