// The swapchain and the frame presentation (see swapchain.h).
#include "nv2a/vk/swapchain.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>

#include "nv2a/present_pacer.h"
#include "nv2a/vblank.h"
#include "nv2a/vk/setup.h"
#include "nv2a/window.h"
#include "platform/env.h"
#include "platform/time.h"

namespace {

constexpr uint32_t kMaxImages = 8;

struct Presenter {
    VkDevice device = VK_NULL_HANDLE;  // the device the resources were made on
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffers[2] = {};
    VkFence fences[2] = {};
    VkSemaphore acquire_semaphores[2] = {};
    int32_t present_counter = 0;

    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkImage images[kMaxImages] = {};
    uint32_t image_count = 0;
    VkSemaphore render_done[kMaxImages] = {};
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::atomic<uint32_t> width{0};
    std::atomic<uint32_t> height{0};
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    bool colour_attachment_ok = false;
    bool ignore_suboptimal = false;
    bool recreate_when_settled = false;

    std::atomic<int32_t> presents{0};
    std::atomic<int32_t> presents_without_picture{0};
    std::atomic<int32_t> dropped{0};
    std::atomic<int32_t> swapchains_built{0};

    // Latency statistics of pacer pictures (NV2A_FPS_LOG).
    int32_t lat_count = 0;
    int64_t lat_total = 0;
    int64_t lat_longest = 0;
    int64_t lat_last_present = 0;
    int64_t lat_shortest_gap = INT64_MAX;
    int64_t lat_longest_gap = 0;
    int32_t pace_lines = 0;
};

Presenter g_presenter;
PresenterRendererHooks g_renderer_hooks;

int64_t now_us() { return static_cast<int64_t>(platform::monotonic_us()); }

VkSurfaceKHR window_surface() { return reinterpret_cast<VkSurfaceKHR>(nv2a_vulkan_surface()); }

void report(VkResult r) {
    if (r != VK_SUCCESS) std::fprintf(stderr, "vk_result = %d\n", int(r));
}

bool shared(SharedVulkanDevice* out) { return pgraph_vk_get_shared_device(out) == 1; }

// Destroys the swapchain's semaphores and the swapchain itself, after the
// queue has gone idle.
void drop_swapchain(VkDevice device, VkSwapchainKHR swapchain) {
    pgraph_vk_queue_lock();
    vkDeviceWaitIdle(device);
    pgraph_vk_queue_unlock();
    for (uint32_t i = 0; i < kMaxImages; ++i) {
        if (g_presenter.render_done[i]) vkDestroySemaphore(device, g_presenter.render_done[i], nullptr);
        g_presenter.render_done[i] = VK_NULL_HANDLE;
        g_presenter.images[i] = VK_NULL_HANDLE;
    }
    g_presenter.image_count = 0;
    if (swapchain) vkDestroySwapchainKHR(device, swapchain, nullptr);
}

VkFence make_fence(VkDevice device) {
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
    VkFence f = VK_NULL_HANDLE;
    report(vkCreateFence(device, &fci, nullptr, &f));
    return f;
}

VkSemaphore make_semaphore(VkDevice device) {
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    VkSemaphore s = VK_NULL_HANDLE;
    report(vkCreateSemaphore(device, &sci, nullptr, &s));
    return s;
}

void first_use(const SharedVulkanDevice& d) {
    Presenter& p = g_presenter;
    p.device = d.device;
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                pgraph_vk_find_queue_family(d.physical_device)};
    report(vkCreateCommandPool(d.device, &pci, nullptr, &p.command_pool));
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, p.command_pool,
                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2};
    report(vkAllocateCommandBuffers(d.device, &ai, p.command_buffers));
    for (int i = 0; i < 2; ++i) {
        p.fences[i] = make_fence(d.device);
        p.acquire_semaphores[i] = make_semaphore(d.device);
    }
}

void latency_statistics(int64_t shown_at) {
    Presenter& p = g_presenter;
    int64_t now = now_us();
    int64_t age = now - shown_at;
    if (p.lat_last_present) {
        int64_t gap = now - p.lat_last_present;
        p.lat_shortest_gap = std::min(p.lat_shortest_gap, gap);
        p.lat_longest_gap = std::max(p.lat_longest_gap, gap);
    }
    p.lat_last_present = now;
    if (platform::env_exists("NV2A_PACE_LOG") && p.pace_lines < 400) {
        ++p.pace_lines;
        double since_tick = double(now - int64_t(nv2a_last_vblank_us())) / 1000.0;
        std::fprintf(stderr, "[PACE] present at %.1f after the tick, age %.1f\n", since_tick, double(age) / 1000.0);
    }
    p.lat_total += age;
    p.lat_longest = std::max(p.lat_longest, age);
    if (++p.lat_count == 120) {
        std::fprintf(stderr,
                     "[LAT] picture age at present: avg %.1f ms, max %.1f ms; presents %.1f-%.1f ms apart; %u "
                     "dropped (images all queued)\n",
                     double(p.lat_total / 120) / 1000.0, double(p.lat_longest) / 1000.0,
                     double(p.lat_shortest_gap) / 1000.0, double(p.lat_longest_gap) / 1000.0,
                     unsigned(p.dropped.exchange(0)));
        p.lat_count = 0;
        p.lat_total = 0;
        p.lat_longest = 0;
        p.lat_shortest_gap = INT64_MAX;
        p.lat_longest_gap = 0;
    }
}

struct Picture {
    VkImage image = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
    bool from_pacer = false;
    int64_t shown_at = 0;
};

// Records the clear, the placed picture and the hand-over to presentation.
void record(VkCommandBuffer cmd, VkImage target, const Picture& pic) {
    nv2a_image_barrier(cmd, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue clear{};
    clear.float32[3] = 1.0f;
    if (platform::env_exists("NV2A_TEST_COLOR")) clear.float32[2] = 0.6f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
    nv2a_image_barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT);

    WindowState& ws = nv2a_window_state();
    if (pic.image && pic.width && pic.height && !ws.picture_hidden.load()) {
        int x0, y0, dw, dh;
        nv2a_letterbox(int(g_presenter.width.load()), int(g_presenter.height.load()), &x0, &y0, &dw, &dh);
        if (pic.from_pacer)
            nv2a_image_barrier(cmd, pic.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_MEMORY_WRITE_BIT,
                               VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT);
        else
            nv2a_image_barrier(cmd, pic.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                               VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT);
        if (dw > 0 && dh > 0) {
            int32_t rw = int32_t(pic.width), rh = int32_t(pic.height);
            VkImageBlit region{};
            region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            // The renderer's picture is stored bottom row first: flip it.
            region.srcOffsets[0] = {0, pic.from_pacer ? 0 : rh, 0};
            region.srcOffsets[1] = {rw, pic.from_pacer ? rh : 0, 1};
            region.dstOffsets[0] = {x0, y0, 0};
            region.dstOffsets[1] = {x0 + dw, y0 + dh, 1};
            vkCmdBlitImage(cmd, pic.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_LINEAR);
        }
        if (!pic.from_pacer)
            nv2a_image_barrier(cmd, pic.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                               VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }
    nv2a_image_barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                       VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}

// The present proper, with present_busy set.
void present_locked(void* context, bool from_renderer) {
    Presenter& p = g_presenter;
    WindowState& ws = nv2a_window_state();
    SharedVulkanDevice d{};
    if (!window_surface() || !shared(&d)) return;
    if (!p.command_pool) first_use(d);

    if (p.recreate_when_settled && now_us() >= ws.mode_settle_deadline.load()) ws.recreate_swapchain.store(1);
    if (ws.recreate_swapchain.load() || !p.swapchain) {
        ws.recreate_swapchain.store(0);
        if (!nv2a_swapchain_create()) return;
    }
    if (from_renderer && ws.options_pending.exchange(0) != 0 && g_renderer_hooks.render_options_changed)
        g_renderer_hooks.render_options_changed(context, ws.render_scale.load(), ws.anisotropy.load(),
                                                ws.shadow_scale.load());

    int parity = p.present_counter & 1;
    ++p.present_counter;
    vkWaitForFences(d.device, 1, &p.fences[parity], VK_TRUE, UINT64_MAX);
    uint32_t index = 0;
    VkResult r = vkAcquireNextImageKHR(d.device, p.swapchain, 0, p.acquire_semaphores[parity], VK_NULL_HANDLE, &index);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        ws.recreate_swapchain.store(1);
        return;
    }
    if (r == VK_NOT_READY || r == VK_TIMEOUT) {
        p.dropped.fetch_add(1);
        return;
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return;

    VkCommandBuffer cmd = p.command_buffers[parity];
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(cmd, &bi);

    p.presents.fetch_add(1);
    Picture pic;
    PresentedPicture& cur = nv2a_presented_picture();
    if (uint64_t img = cur.image.load()) {
        pic.image = reinterpret_cast<VkImage>(img);
        pic.width = uint32_t(cur.width.load());
        pic.height = uint32_t(cur.height.load());
        pic.from_pacer = true;
        pic.shown_at = cur.shown_at.load();
        cur.presented_seq.store(cur.shown_seq.load());
    } else if (!(g_renderer_hooks.display_picture &&
                 g_renderer_hooks.display_picture(context, &pic.image, &pic.width, &pic.height) && pic.image)) {
        pic = Picture{};
        p.presents_without_picture.fetch_add(1);
    }
    record(cmd, p.images[index], pic);
    vkEndCommandBuffer(cmd);

    VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &p.acquire_semaphores[parity];
    si.pWaitDstStageMask = &wait_stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &p.render_done[index];
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &p.render_done[index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &p.swapchain;
    pi.pImageIndices = &index;

    // The fence is reset only right before the submit that signals it, so an
    // early return above never leaves it unsignalled for the next wait.
    vkResetFences(d.device, 1, &p.fences[parity]);
    pgraph_vk_queue_lock();
    VkResult sr = vkQueueSubmit(d.queue, 1, &si, p.fences[parity]);
    VkResult pr = VK_SUCCESS;
    if (sr == VK_SUCCESS) pr = vkQueuePresentKHR(d.queue, &pi);
    pgraph_vk_queue_unlock();
    if (sr != VK_SUCCESS) {
        // Nothing will signal the fence: make a fresh signalled one so the
        // next present does not wait forever. The image is not presented.
        report(sr);
        vkDestroyFence(d.device, p.fences[parity], nullptr);
        p.fences[parity] = make_fence(d.device);
        return;
    }
    if (pr == VK_ERROR_OUT_OF_DATE_KHR || (pr == VK_SUBOPTIMAL_KHR && !p.ignore_suboptimal))
        ws.recreate_swapchain.store(1);
    if (pic.from_pacer && platform::env_exists("NV2A_FPS_LOG")) latency_statistics(pic.shown_at);
}

bool pacer_options_pending() { return nv2a_window_state().options_pending.load() != 0; }

}  // namespace

VkPresentModeKHR nv2a_choose_present_mode(int vsync, bool settling, const VkPresentModeKHR* modes,
                                          uint32_t mode_count) {
    bool immediate = false, mailbox = false, relaxed = false;
    for (uint32_t i = 0; i < mode_count; ++i) {
        immediate |= modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR;
        mailbox |= modes[i] == VK_PRESENT_MODE_MAILBOX_KHR;
        relaxed |= modes[i] == VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    }
    switch (vsync) {
    case 0:
        if (settling) return VK_PRESENT_MODE_FIFO_KHR;
        if (immediate) return VK_PRESENT_MODE_IMMEDIATE_KHR;
        return mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
    case 1:
        return mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
    case 2:
        if (mailbox) return VK_PRESENT_MODE_MAILBOX_KHR;
        return relaxed ? VK_PRESENT_MODE_FIFO_RELAXED_KHR : VK_PRESENT_MODE_FIFO_KHR;
    default:
        return VK_PRESENT_MODE_FIFO_KHR;
    }
}

SwapchainPlan nv2a_plan_swapchain(const SwapchainSurfaceInfo& info, int vsync, bool settling) {
    SwapchainPlan plan;
    const VkSurfaceCapabilitiesKHR& caps = info.caps;
    if (info.format_count == 0) return plan;
    plan.format = info.formats[0].format;
    for (uint32_t i = 0; i < info.format_count; ++i) {
        if (info.formats[i].format == VK_FORMAT_B8G8R8A8_UNORM || info.formats[i].format == VK_FORMAT_R8G8B8A8_UNORM) {
            plan.format = info.formats[i].format;
            break;
        }
    }
    if (caps.currentExtent.width == 0xFFFFFFFFu)
        plan.extent = {uint32_t(std::max(info.drawable_width, 0)), uint32_t(std::max(info.drawable_height, 0))};
    else
        plan.extent = caps.currentExtent;
    if (plan.extent.width == 0 || plan.extent.height == 0) return plan;

    if (caps.currentTransform == VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) {
        plan.transform = caps.currentTransform;
    } else if (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) {
        plan.transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        if (info.drawable_width > 0 && info.drawable_height > 0)
            plan.extent = {std::clamp(uint32_t(info.drawable_width), caps.minImageExtent.width,
                                      std::max(caps.minImageExtent.width, caps.maxImageExtent.width)),
                           std::clamp(uint32_t(info.drawable_height), caps.minImageExtent.height,
                                      std::max(caps.minImageExtent.height, caps.maxImageExtent.height))};
        plan.ignore_suboptimal = true;
    } else {
        plan.transform = caps.currentTransform;
    }

    plan.present_mode = nv2a_choose_present_mode(vsync, settling, info.modes, info.mode_count);
    plan.recreate_when_settled = vsync == 0 && settling;
    uint32_t count = caps.minImageCount + (plan.present_mode == VK_PRESENT_MODE_MAILBOX_KHR ? 1 : 0);
    count = std::max(count, 2u);
    if (caps.maxImageCount != 0) count = std::min(count, caps.maxImageCount);
    plan.image_count = std::min(count, kMaxImages);
    plan.colour_attachment_ok = (caps.supportedUsageFlags & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0;
    plan.ok = true;
    return plan;
}

const char* nv2a_present_mode_name(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
    case VK_PRESENT_MODE_FIFO_KHR: return "fifo";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "fifo relaxed";
    default: return "?";
    }
}

void nv2a_presenter_set_renderer_hooks(const PresenterRendererHooks& hooks) { g_renderer_hooks = hooks; }

void nv2a_presenter_install() {
    nv2a_pacer_set_present_hooks({nv2a_present_frame, pacer_options_pending});
    PgraphVkWindowHooks hooks;
    hooks.instance_extensions = nv2a_vulkan_instance_extensions;
    hooks.create_surface = [](VkInstance instance) { nv2a_vulkan_create_surface(instance); };
    hooks.can_present = [](VkPhysicalDevice physical_device, uint32_t family) {
        return nv2a_vulkan_can_present(physical_device, family);
    };
    hooks.presenter_destroy = nv2a_presenter_destroy;
    pgraph_vk_set_window_hooks(&hooks);
}

void nv2a_present_frame(void* context, bool from_renderer) {
    WindowState& ws = nv2a_window_state();
    ws.present_busy.exchange(1);
    if (ws.mode_change_busy.load() == 0) present_locked(context, from_renderer);
    ws.present_busy.exchange(0);
}

void nv2a_present_renderer_picture(void* context) {
    nv2a_set_presenter_context(context);
    std::lock_guard frame(nv2a_frame_lock());
    nv2a_present_frame(context, true);
}

bool nv2a_swapchain_create() {
    Presenter& p = g_presenter;
    SharedVulkanDevice d{};
    VkSurfaceKHR surface = window_surface();
    if (!surface || !shared(&d)) return false;
    SwapchainSurfaceInfo info;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d.physical_device, surface, &info.caps) != VK_SUCCESS) return false;
    VkSurfaceFormatKHR formats[32];
    info.format_count = 32;
    vkGetPhysicalDeviceSurfaceFormatsKHR(d.physical_device, surface, &info.format_count, formats);
    info.formats = formats;
    VkPresentModeKHR modes[16];
    info.mode_count = 16;
    vkGetPhysicalDeviceSurfacePresentModesKHR(d.physical_device, surface, &info.mode_count, modes);
    info.modes = modes;
    if (SDL_Window* w = nv2a_window_state().window.load())
        SDL_Vulkan_GetDrawableSize(w, &info.drawable_width, &info.drawable_height);
    WindowState& ws = nv2a_window_state();
    bool settling = now_us() < ws.mode_settle_deadline.load();
    SwapchainPlan plan = nv2a_plan_swapchain(info, ws.vsync.load(), settling);
    p.ignore_suboptimal = plan.ignore_suboptimal;
    p.recreate_when_settled = plan.recreate_when_settled;
    if (!plan.ok) return false;

    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = surface;
    ci.minImageCount = plan.image_count;
    ci.imageFormat = plan.format;
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = plan.extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | (plan.colour_attachment_ok ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : 0);
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = plan.transform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = plan.present_mode;
    ci.clipped = VK_TRUE;
    VkSwapchainKHR old = p.swapchain;
    ci.oldSwapchain = old;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    VkResult r = vkCreateSwapchainKHR(d.device, &ci, nullptr, &made);
    if (r != VK_SUCCESS) {
        if (old) drop_swapchain(d.device, old);
        p.swapchain = VK_NULL_HANDLE;
        return false;
    }
    std::fprintf(stderr, "nv2a: swapchain %ux%u, %s, %u images (driver minimum %u)\n", plan.extent.width,
                 plan.extent.height, nv2a_present_mode_name(plan.present_mode), plan.image_count,
                 info.caps.minImageCount);
    if (old) drop_swapchain(d.device, old);
    p.swapchain = made;
    p.format = plan.format;
    p.width.store(plan.extent.width);
    p.height.store(plan.extent.height);
    p.present_mode = plan.present_mode;
    p.colour_attachment_ok = plan.colour_attachment_ok;
    uint32_t n = 0;
    vkGetSwapchainImagesKHR(d.device, made, &n, nullptr);
    n = std::min(n, kMaxImages);
    vkGetSwapchainImagesKHR(d.device, made, &n, p.images);
    p.image_count = n;
    for (uint32_t i = 0; i < n; ++i) p.render_done[i] = make_semaphore(d.device);
    p.swapchains_built.fetch_add(1);
    return true;
}

int nv2a_get_swapchain_size(uint32_t* width, uint32_t* height) {
    uint32_t w = g_presenter.width.load(), h = g_presenter.height.load();
    if (w == 0 || h == 0) return -1;
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}

void nv2a_presenter_destroy(NV2ADevice*) {
    Presenter& p = g_presenter;
    SharedVulkanDevice d{};
    VkDevice device = p.device;
    if (!device && shared(&d)) device = d.device;
    if (device) {
        pgraph_vk_queue_lock();
        vkDeviceWaitIdle(device);
        pgraph_vk_queue_unlock();
        drop_swapchain(device, p.swapchain);
        p.swapchain = VK_NULL_HANDLE;
        for (int i = 0; i < 2; ++i) {
            if (p.fences[i]) vkDestroyFence(device, p.fences[i], nullptr);
            if (p.acquire_semaphores[i]) vkDestroySemaphore(device, p.acquire_semaphores[i], nullptr);
            p.fences[i] = VK_NULL_HANDLE;
            p.acquire_semaphores[i] = VK_NULL_HANDLE;
            p.command_buffers[i] = VK_NULL_HANDLE;
        }
        if (p.command_pool) vkDestroyCommandPool(device, p.command_pool, nullptr);
        p.command_pool = VK_NULL_HANDLE;
    }
    p.device = VK_NULL_HANDLE;
    p.width.store(0);
    p.height.store(0);
    p.present_counter = 0;
    WindowState& ws = nv2a_window_state();
    if (VkSurfaceKHR surface = window_surface()) {
        auto instance = reinterpret_cast<VkInstance>(ws.instance.load());
        if (instance) vkDestroySurfaceKHR(instance, surface, nullptr);
        nv2a_vulkan_forget_surface();
    }
}

void nv2a_image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                        VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                        VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = old_layout;
    b.newLayout = new_layout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

PresenterStats nv2a_presenter_stats() {
    const Presenter& p = g_presenter;
    return PresenterStats{p.presents.load(), p.presents_without_picture.load(), p.dropped.load(),
                          p.swapchains_built.load(), p.present_mode, p.image_count};
}
