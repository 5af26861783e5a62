// The window's swapchain and the frame presentation: one picture on the screen
// per call. A present acquires a swapchain image (never blocking), clears it,
// places the picture letterboxed by the window's aspect and presents it. The
// picture is the present pacer's current picture (the host renderer's output,
// top row first, in TRANSFER_SRC_OPTIMAL) or, when there is none, the NV2A
// renderer's display picture (bottom row first, in SHADER_READ_ONLY_OPTIMAL,
// flipped on the way to the screen).
//
// Every present runs under the pacer's frame lock; every submit, present and
// device wait runs under the shared queue lock.
#pragma once

#include <volk.h>

#include <cstdint>

struct NV2ADevice;

// --- Choices made from the surface's capabilities (plain data) ---

// What the surface offers, as the swapchain choice sees it.
struct SwapchainSurfaceInfo {
    VkSurfaceCapabilitiesKHR caps{};
    const VkSurfaceFormatKHR* formats = nullptr;
    uint32_t format_count = 0;
    const VkPresentModeKHR* modes = nullptr;
    uint32_t mode_count = 0;
    int32_t drawable_width = 0;  // the window's drawable size
    int32_t drawable_height = 0;
};

struct SwapchainPlan {
    bool ok = false;  // false: no format, or an extent side of 0
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{};
    VkSurfaceTransformFlagBitsKHR transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    bool ignore_suboptimal = false;  // identity chosen over a rotated current transform
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    bool recreate_when_settled = false;  // V-Sync 0 during the settle second
    uint32_t image_count = 0;
    bool colour_attachment_ok = false;
};

// The present mode for a V-Sync setting (0..3) and what the surface offers
// (FIFO always is). settling: a mode change happened less than a second ago;
// with V-Sync 0 that gives FIFO until the window has settled.
VkPresentModeKHR nv2a_choose_present_mode(int vsync, bool settling, const VkPresentModeKHR* modes,
                                          uint32_t mode_count);
// Format, extent, transform, present mode and image count for a surface.
SwapchainPlan nv2a_plan_swapchain(const SwapchainSurfaceInfo& info, int vsync, bool settling);
// "immediate", "mailbox", "fifo", "fifo relaxed" or "?".
const char* nv2a_present_mode_name(VkPresentModeKHR mode);

// --- The presentation ---

// What the presentation needs of the NV2A Vulkan renderer. Empty slots mean
// "no display picture" and "nothing to apply".
struct PresenterRendererHooks {
    // The renderer's display picture (bottom row first, SHADER_READ_ONLY_OPTIMAL);
    // false when it has none.
    bool (*display_picture)(void* context, VkImage* image, uint32_t* width, uint32_t* height) = nullptr;
    // Applies a render-options change (scale, anisotropy, shadow scale).
    void (*render_options_changed)(void* context, int render_scale, int anisotropy, int shadow_scale) = nullptr;
};
void nv2a_presenter_set_renderer_hooks(const PresenterRendererHooks& hooks);

// Installs the frame presentation into the present pacer and the window's
// answers (extensions, surface, present support, presenter tear-down) into the
// Vulkan set-up. Start-up calls it before the renderer starts.
void nv2a_presenter_install();

// One present. context is the NV2A device's graphics-engine state (opaque
// here). Call with the pacer's frame lock held.
void nv2a_present_frame(void* context, bool from_renderer);
// The NV2A renderer's present: stores context as the pacer's presenter
// context, then presents under the frame lock.
void nv2a_present_renderer_picture(void* context);

// Builds (or rebuilds, with the old one as oldSwapchain) the swapchain on the
// window's surface with the shared device. True when a swapchain exists
// afterwards.
bool nv2a_swapchain_create();
// 0 with the extent when both sides are above 0, else -1.
int nv2a_get_swapchain_size(uint32_t* width, uint32_t* height);
// Releases every presentation resource and the window's surface.
void nv2a_presenter_destroy(NV2ADevice* dev);

// One image barrier for the colour aspect, mip 0, layer 0, no queue transfer.
void nv2a_image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                        VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                        VkPipelineStageFlags dst_stage);

// Counters: presents that got a swapchain image, those of them without a
// picture, acquires that found no free image, and swapchains built.
struct PresenterStats {
    int32_t presents;
    int32_t presents_without_picture;
    int32_t dropped;
    int32_t swapchains_built;
    VkPresentModeKHR present_mode;
    uint32_t image_count;
};
PresenterStats nv2a_presenter_stats();
