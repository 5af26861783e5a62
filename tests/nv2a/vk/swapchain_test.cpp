// The swapchain choices from injected surface capabilities, and presentation
// on lavapipe in a private X server: a picture handed to the pacer reaches
// the screen upright with cleared bars, the renderer's bottom-up picture is
// flipped back, and a resize rebuilds the swapchain.
#include "nv2a/vk/swapchain.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "nv2a/present_pacer.h"
#include "nv2a/vk/gpu_memory.h"
#include "nv2a/vk/renderer_vk.h"
#include "nv2a/vk/setup.h"
#include "nv2a/window.h"
#include "platform/time.h"
#include "support/vk_harness.h"
#include "support/xvfb.h"

namespace {

constexpr VkPresentModeKHR IMM = VK_PRESENT_MODE_IMMEDIATE_KHR;
constexpr VkPresentModeKHR MBX = VK_PRESENT_MODE_MAILBOX_KHR;
constexpr VkPresentModeKHR FIFO = VK_PRESENT_MODE_FIFO_KHR;
constexpr VkPresentModeKHR RLX = VK_PRESENT_MODE_FIFO_RELAXED_KHR;

TEST(SwapchainPlan, PresentModeFollowsVsyncAndWhatIsOffered) {
    struct Case {
        int vsync;
        bool settling;
        std::vector<VkPresentModeKHR> offered;
        VkPresentModeKHR want;
    };
    const Case cases[] = {
        {0, false, {FIFO, IMM, MBX}, IMM},
        {0, false, {FIFO, MBX}, MBX},
        {0, false, {FIFO, RLX}, FIFO},
        {0, true, {FIFO, IMM, MBX}, FIFO},  // just after a mode change
        {1, false, {FIFO, IMM, MBX, RLX}, MBX},
        {1, false, {FIFO, IMM, RLX}, FIFO},
        {1, true, {FIFO, MBX}, MBX},  // settling only matters for V-Sync 0
        {2, false, {FIFO, MBX, RLX}, MBX},
        {2, false, {FIFO, RLX, IMM}, RLX},
        {2, false, {FIFO}, FIFO},
        {3, false, {FIFO, IMM, MBX, RLX}, FIFO},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nv2a_choose_present_mode(c.vsync, c.settling, c.offered.data(), uint32_t(c.offered.size())), c.want)
            << "vsync " << c.vsync << " settling " << c.settling;
}

VkSurfaceCapabilitiesKHR caps(uint32_t w, uint32_t h, uint32_t min_images, uint32_t max_images) {
    VkSurfaceCapabilitiesKHR c{};
    c.currentExtent = {w, h};
    c.minImageExtent = {1, 1};
    c.maxImageExtent = {4096, 4096};
    c.minImageCount = min_images;
    c.maxImageCount = max_images;
    c.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    c.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    c.supportedUsageFlags = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    return c;
}

TEST(SwapchainPlan, ImageCountExtentAndFormat) {
    const VkSurfaceFormatKHR srgb_first[] = {{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                             {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    const VkSurfaceFormatKHR odd_only[] = {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    const VkPresentModeKHR all[] = {FIFO, MBX, IMM};
    struct Case {
        VkSurfaceCapabilitiesKHR c;
        const VkSurfaceFormatKHR* formats;
        uint32_t format_count;
        int vsync;
        int drawable_w, drawable_h;
        bool ok;
        VkFormat format;
        uint32_t w, h, images;
    };
    const Case cases[] = {
        // mailbox (V-Sync 1) asks for one image more than the minimum
        {caps(800, 600, 2, 0), srgb_first, 2, 1, 0, 0, true, VK_FORMAT_R8G8B8A8_UNORM, 800, 600, 3},
        {caps(800, 600, 3, 3), srgb_first, 2, 1, 0, 0, true, VK_FORMAT_R8G8B8A8_UNORM, 800, 600, 3},  // capped
        {caps(800, 600, 1, 0), srgb_first, 2, 3, 0, 0, true, VK_FORMAT_R8G8B8A8_UNORM, 800, 600, 2},  // at least 2
        {caps(800, 600, 9, 0), srgb_first, 2, 3, 0, 0, true, VK_FORMAT_R8G8B8A8_UNORM, 800, 600, 8},  // at most 8
        // no known format: the first listed
        {caps(800, 600, 2, 0), odd_only, 1, 3, 0, 0, true, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 800, 600, 2},
        // the surface leaves the extent to the window
        {caps(0xFFFFFFFF, 0xFFFFFFFF, 2, 0), srgb_first, 2, 3, 1024, 576, true, VK_FORMAT_R8G8B8A8_UNORM, 1024,
         576, 2},
        // a minimised window: no swapchain
        {caps(0, 0, 2, 0), srgb_first, 2, 3, 0, 0, false, VK_FORMAT_UNDEFINED, 0, 0, 0},
        {caps(0xFFFFFFFF, 0xFFFFFFFF, 2, 0), srgb_first, 2, 3, 0, 480, false, VK_FORMAT_UNDEFINED, 0, 0, 0},
        // no format at all
        {caps(800, 600, 2, 0), srgb_first, 0, 3, 0, 0, false, VK_FORMAT_UNDEFINED, 0, 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SwapchainSurfaceInfo info;
        info.caps = c.c;
        info.formats = c.formats;
        info.format_count = c.format_count;
        info.modes = all;
        info.mode_count = 3;
        info.drawable_width = c.drawable_w;
        info.drawable_height = c.drawable_h;
        SwapchainPlan plan = nv2a_plan_swapchain(info, c.vsync, false);
        ASSERT_EQ(plan.ok, c.ok) << "case " << i;
        if (!c.ok) continue;
        EXPECT_EQ(plan.format, c.format) << "case " << i;
        EXPECT_EQ(plan.extent.width, c.w) << "case " << i;
        EXPECT_EQ(plan.extent.height, c.h) << "case " << i;
        EXPECT_EQ(plan.image_count, c.images) << "case " << i;
        EXPECT_TRUE(plan.colour_attachment_ok);
        EXPECT_FALSE(plan.ignore_suboptimal);
    }
}

TEST(SwapchainPlan, RotatedSurfaceUsesIdentityAndIgnoresSuboptimal) {
    const VkSurfaceFormatKHR f[] = {{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    const VkPresentModeKHR modes[] = {FIFO};
    SwapchainSurfaceInfo info;
    info.caps = caps(600, 800, 2, 0);
    info.caps.currentTransform = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    info.caps.supportedTransforms |= VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    info.caps.maxImageExtent = {2000, 700};
    info.formats = f;
    info.format_count = 1;
    info.modes = modes;
    info.mode_count = 1;
    info.drawable_width = 800;
    info.drawable_height = 900;
    SwapchainPlan plan = nv2a_plan_swapchain(info, 3, false);
    ASSERT_TRUE(plan.ok);
    EXPECT_EQ(plan.transform, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR);
    EXPECT_TRUE(plan.ignore_suboptimal);
    EXPECT_EQ(plan.extent.width, 800u);
    EXPECT_EQ(plan.extent.height, 700u);  // clamped to the largest extent

    // Without identity among the supported transforms the current one stays.
    info.caps.supportedTransforms = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    plan = nv2a_plan_swapchain(info, 3, false);
    EXPECT_EQ(plan.transform, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR);
    EXPECT_FALSE(plan.ignore_suboptimal);
    EXPECT_EQ(plan.extent.width, 600u);

    // V-Sync 0 while settling asks for a rebuild once the window settled.
    info.caps = caps(600, 800, 2, 0);
    plan = nv2a_plan_swapchain(info, 0, true);
    EXPECT_TRUE(plan.recreate_when_settled);
    EXPECT_FALSE(nv2a_plan_swapchain(info, 0, false).recreate_when_settled);
}

// --- On lavapipe in a private X server ---

struct Rgb {
    int r, g, b;
};
// The quadrants of the test picture as it should look on screen.
constexpr Rgb kTopLeft{255, 0, 0}, kTopRight{0, 255, 0}, kBottomLeft{0, 0, 255}, kBottomRight{255, 255, 255};

class PresentOnScreen : public vkh::VulkanTest {
protected:
    static constexpr int kW = 640, kH = 360;      // display and window: 16:9
    static constexpr int kPicW = 64, kPicH = 48;  // 4:3 picture

    void SetUp() override {
        vkh::VulkanTest::SetUp();
        if (IsSkipped()) return;
        std::string why;
        testing_support::XvfbDisplay::Options o;
        o.width = kW;
        o.height = kH;
        x_ = testing_support::XvfbDisplay::start(o, &why);
        if (!x_) GTEST_SKIP() << why;
        nv2a_window_reset();
        ASSERT_EQ(nv2a_window_create("present test", kW, kH, kWindowFramed, 4.0 / 3.0, 3), 0);
        nv2a_presenter_install();
        nv2a_set_presenter_context(nullptr);
        std::string error;
        ASSERT_TRUE(start_device(&error)) << error;
        ASSERT_NE(nv2a_vulkan_surface(), nullptr);
        nv2a_set_presenter_context(r);
    }
    void TearDown() override {
        nv2a_present_now(0, 0, 0);
        nv2a_set_presenter_context(nullptr);
        nv2a_presenter_set_renderer_hooks({});
        for (GpuImage& img : images_)
            if (r && r->device) {
                pgraph_vk_queue_lock();
                vkDeviceWaitIdle(r->device);
                pgraph_vk_queue_unlock();
                gpu_memory_destroy_image(r->allocator, &img);
            }
        images_.clear();
        vkh::VulkanTest::TearDown();  // tears the presenter down through the window hooks
        nv2a_pacer_set_present_hooks({});
        nv2a_window_reset();
        x_.reset();
    }

    // A 4:3 picture with four coloured quadrants, stored top row first, or
    // bottom row first when bottom_up, left in final_layout.
    VkImage make_picture(VkFormat format, bool bottom_up, VkImageLayout final_layout) {
        std::vector<uint8_t> pixels(size_t(kPicW) * kPicH * 4);
        bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM;
        for (int y = 0; y < kPicH; ++y)
            for (int x = 0; x < kPicW; ++x) {
                int screen_y = bottom_up ? kPicH - 1 - y : y;
                bool top = screen_y < kPicH / 2, left = x < kPicW / 2;
                Rgb c = top ? (left ? kTopLeft : kTopRight) : (left ? kBottomLeft : kBottomRight);
                uint8_t* p = &pixels[(size_t(y) * kPicW + x) * 4];
                p[0] = uint8_t(bgra ? c.b : c.r);
                p[1] = uint8_t(c.g);
                p[2] = uint8_t(bgra ? c.r : c.b);
                p[3] = 255;
            }
        VkBufferCreateInfo bci{};
        bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bci.size = pixels.size();
        bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        GpuBuffer staging;
        EXPECT_EQ(gpu_memory_create_buffer(r->allocator, bci, GpuMemoryUsage::kUpload, "test upload", &staging),
                  VK_SUCCESS);
        std::memcpy(staging.allocation.mapped, pixels.data(), pixels.size());
        gpu_memory_flush(r->allocator, staging.allocation, 0, VK_WHOLE_SIZE);

        VkImageCreateInfo ici{};
        ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ici.imageType = VK_IMAGE_TYPE_2D;
        ici.format = format;
        ici.extent = {uint32_t(kPicW), uint32_t(kPicH), 1};
        ici.mipLevels = 1;
        ici.arrayLayers = 1;
        ici.samples = VK_SAMPLE_COUNT_1_BIT;
        ici.tiling = VK_IMAGE_TILING_OPTIMAL;
        ici.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        GpuImage img;
        EXPECT_EQ(gpu_memory_create_image(r->allocator, ici, GpuMemoryUsage::kDeviceLocal, "test picture", &img),
                  VK_SUCCESS);
        VkCommandBuffer cmd = pgraph_vk_begin_aux_commands(r);
        nv2a_image_barrier(cmd, img.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                           VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = ici.extent;
        vkCmdCopyBufferToImage(cmd, staging.buffer, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        nv2a_image_barrier(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, final_layout,
                           VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
        pgraph_vk_end_aux_commands(r, cmd);
        gpu_memory_destroy_buffer(r->allocator, &staging);
        images_.push_back(img);
        return img.image;
    }

    // Takes screenshots until the picture settles (X may show the window a
    // little after the present); returns the last one.
    bool screen(std::vector<uint8_t>* rgb) {
        int w = 0, h = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!x_->screenshot(rgb, &w, &h)) return false;
            if (w == kW && h == kH && near(at(*rgb, kW / 2 - 100, kH / 4), kTopLeft)) return true;
        }
        return w == kW && h == kH;
    }
    static Rgb at(const std::vector<uint8_t>& rgb, int x, int y) {
        const uint8_t* p = &rgb[(size_t(y) * kW + x) * 3];
        return {p[0], p[1], p[2]};
    }
    static bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 8 && std::abs(a.g - b.g) < 8 && std::abs(a.b - b.b) < 8; }

    // The 4:3 picture fills 480x360 at x 80; bars left and right are cleared.
    void expect_upright_with_bars(const std::vector<uint8_t>& rgb) {
        struct Probe {
            int x, y;
            Rgb want;
        };
        const Probe probes[] = {
            {40, 180, {0, 0, 0}},      {600, 180, {0, 0, 0}},  // bars
            {200, 90, kTopLeft},       {440, 90, kTopRight},  {200, 270, kBottomLeft},
            {440, 270, kBottomRight},  {82, 2, kTopLeft},     {557, 357, kBottomRight},
            {77, 180, {0, 0, 0}},      {562, 180, {0, 0, 0}},
        };
        for (const Probe& p : probes) {
            Rgb got = at(rgb, p.x, p.y);
            EXPECT_TRUE(near(got, p.want)) << "at " << p.x << "," << p.y << ": " << got.r << " " << got.g << " "
                                           << got.b;
        }
    }

    std::unique_ptr<testing_support::XvfbDisplay> x_;
    std::vector<GpuImage> images_;
};

TEST_F(PresentOnScreen, PacerPictureAppearsUprightWithClearedBars) {
    VkImage pic = make_picture(VK_FORMAT_B8G8R8A8_UNORM, false, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    PresenterStats before = nv2a_presenter_stats();
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 3; ++i) nv2a_present_now(uint64_t(pic), kPicW, kPicH);
    ASSERT_TRUE(screen(&rgb));
    expect_upright_with_bars(rgb);
    PresenterStats after = nv2a_presenter_stats();
    EXPECT_GE(after.presents - before.presents + after.dropped - before.dropped, 3);
    EXPECT_EQ(after.presents_without_picture, before.presents_without_picture);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(nv2a_get_swapchain_size(&w, &h), 0);
    EXPECT_EQ(w, uint32_t(kW));
    EXPECT_EQ(h, uint32_t(kH));
}

VkImage g_renderer_image = VK_NULL_HANDLE;

TEST_F(PresentOnScreen, RendererPictureIsFlippedBack) {
    g_renderer_image = make_picture(VK_FORMAT_R8G8B8A8_UNORM, true, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    PresenterRendererHooks hooks;
    hooks.display_picture = [](void*, VkImage* image, uint32_t* w, uint32_t* h) {
        *image = g_renderer_image;
        *w = kPicW;
        *h = kPicH;
        return true;
    };
    nv2a_presenter_set_renderer_hooks(hooks);
    nv2a_present_now(0, 0, 0);  // no pacer picture: the renderer's is shown
    for (int i = 0; i < 3; ++i) nv2a_present_renderer_picture(r);
    EXPECT_EQ(nv2a_presenter_context(), static_cast<void*>(r));
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(screen(&rgb));
    expect_upright_with_bars(rgb);
}

TEST_F(PresentOnScreen, ResizeRebuildsTheSwapchainAndNoPictureStillPresents) {
    nv2a_present_now(0, 0, 0);
    int32_t built = nv2a_presenter_stats().swapchains_built;
    PresenterStats before = nv2a_presenter_stats();
    nv2a_present_renderer_picture(r);
    EXPECT_EQ(nv2a_presenter_stats().swapchains_built, built + 1);
    EXPECT_EQ(nv2a_presenter_stats().presents_without_picture - before.presents_without_picture,
              nv2a_presenter_stats().presents - before.presents);

    SDL_SetWindowSize(nv2a_window_state().window.load(), 320, 200);
    for (int i = 0; i < 50 && nv2a_pump_events(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (nv2a_window_state().recreate_swapchain.load()) break;
    }
    nv2a_window_state().recreate_swapchain.store(1);  // as the pump does on SIZE_CHANGED
    nv2a_present_renderer_picture(r);
    EXPECT_EQ(nv2a_presenter_stats().swapchains_built, built + 2);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(nv2a_get_swapchain_size(&w, &h), 0);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 200u);
}

TEST_F(PresentOnScreen, HostRendererStandInPresentsThroughThePacer) {
    // A stand-in for the host renderer: on its own thread it borrows the
    // shared device, clears its output images with its own command pool,
    // submits under the queue lock and hands each finished picture to the
    // pacer with a due time; the last one must end on the screen.
    SharedVulkanDevice d{};
    ASSERT_EQ(pgraph_vk_get_shared_device(&d), 1);
    constexpr int kFrames = 4;
    std::vector<VkImage> outputs;
    for (int i = 0; i < kFrames; ++i)
        outputs.push_back(make_picture(VK_FORMAT_B8G8R8A8_UNORM, false, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
    std::thread host([&] {
        VkCommandPoolCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pci.queueFamilyIndex = d.queue_family;
        VkCommandPool pool = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateCommandPool(d.device, &pci, nullptr, &pool), VK_SUCCESS);
        VkFenceCreateInfo fci{};
        fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence fence = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateFence(d.device, &fci, nullptr, &fence), VK_SUCCESS);
        int64_t start = int64_t(platform::monotonic_us()) + 10'000;
        for (int i = 0; i < kFrames; ++i) {
            VkCommandBufferAllocateInfo ai{};
            ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
            ai.commandPool = pool;
            ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            ai.commandBufferCount = 1;
            VkCommandBuffer cmd = VK_NULL_HANDLE;
            ASSERT_EQ(vkAllocateCommandBuffers(d.device, &ai, &cmd), VK_SUCCESS);
            VkCommandBufferBeginInfo bi{};
            bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            vkBeginCommandBuffer(cmd, &bi);
            nv2a_image_barrier(cmd, outputs[size_t(i)], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_MEMORY_READ_BIT,
                               VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT);
            // Frame i is a flat colour; the last one is the top-left colour.
            VkClearColorValue c{};
            c.float32[0] = i == kFrames - 1 ? 1.0f : 0.0f;  // red, whatever the memory order
            c.float32[1] = i == kFrames - 1 ? 0.0f : 1.0f;
            c.float32[3] = 1.0f;
            VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cmd, outputs[size_t(i)], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
            nv2a_image_barrier(cmd, outputs[size_t(i)], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT);
            vkEndCommandBuffer(cmd);
            VkSubmitInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            si.commandBufferCount = 1;
            si.pCommandBuffers = &cmd;
            pgraph_vk_queue_lock();
            VkResult sr = vkQueueSubmit(d.queue, 1, &si, fence);
            pgraph_vk_queue_unlock();
            ASSERT_EQ(sr, VK_SUCCESS);
            vkWaitForFences(d.device, 1, &fence, VK_TRUE, UINT64_MAX);
            vkResetFences(d.device, 1, &fence);
            vkFreeCommandBuffers(d.device, pool, 1, &cmd);
            nv2a_present_at(uint64_t(outputs[size_t(i)]), kPicW, kPicH, start + i * 16'667);
        }
        nv2a_present_flush();
        nv2a_present_now(0, 0, 0);  // stop presenting; then wait for the queue before freeing
        pgraph_vk_queue_lock();
        vkQueueWaitIdle(d.queue);
        pgraph_vk_queue_unlock();
        vkDestroyFence(d.device, fence, nullptr);
        vkDestroyCommandPool(d.device, pool, nullptr);
    });
    host.join();
    // The pacer forgot the picture: a renderer present clears the window,
    // so present the last picture once more from this thread to look at it.
    nv2a_present_now(uint64_t(outputs.back()), kPicW, kPicH);
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(screen(&rgb));
    EXPECT_TRUE(near(at(rgb, 320, 180), kTopLeft));
    EXPECT_TRUE(near(at(rgb, 40, 180), Rgb{0, 0, 0}));
    EXPECT_GE(nv2a_presented_picture().shown_count.load(), kFrames);
}

PFN_vkQueueSubmit g_real_submit = nullptr;

// A submit that fails after taking the acquire semaphore's wait (so the
// semaphore is left as a real failure would leave it on a working device) but
// never signals the fence.
VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence) {
    VkSubmitInfo wait_only{};
    wait_only.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    if (count) {
        wait_only.waitSemaphoreCount = submits[0].waitSemaphoreCount;
        wait_only.pWaitSemaphores = submits[0].pWaitSemaphores;
        wait_only.pWaitDstStageMask = submits[0].pWaitDstStageMask;
    }
    g_real_submit(queue, 1, &wait_only, VK_NULL_HANDLE);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(PresentOnScreen, FailedSubmitNeverLeavesAFenceToWaitForever) {
    VkImage pic = make_picture(VK_FORMAT_B8G8R8A8_UNORM, false, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    nv2a_present_now(uint64_t(pic), kPicW, kPicH);  // builds the swapchain
    g_real_submit = vkQueueSubmit;
    vkQueueSubmit = failing_submit;
    nv2a_present_now(uint64_t(pic), kPicW, kPicH);  // its fence is never signalled
    vkQueueSubmit = g_real_submit;
    // The next presents reuse both fences; a fence left unsignalled would
    // block the presenting thread for good.
    auto done = std::async(std::launch::async, [&] {
        for (int i = 0; i < 4; ++i) nv2a_present_now(uint64_t(pic), kPicW, kPicH);
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "a present waits forever after a failed submit";
        std::_Exit(1);
    }
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(screen(&rgb));
    expect_upright_with_bars(rgb);
}

}  // namespace
