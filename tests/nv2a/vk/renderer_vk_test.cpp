#include "nv2a/vk/renderer_vk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/gpu_start.h"
#include "nv2a/pusher.h"
#include "nv2a/vk/gpu_memory.h"
#include "nv2a/vk/setup.h"
#include "platform/time.h"
#include "support/vk_harness.h"

namespace {

std::atomic<int> g_presents{0};
std::atomic<void*> g_present_context{nullptr};

void count_present(void* context) {
    ++g_presents;
    g_present_context = context;
}

// The pending-work step and the render options on a renderer state without a
// Vulkan device (nothing of these steps touches one).
class PendingWork : public ::testing::Test {
protected:
    void SetUp() override {
        dev = std::make_unique<NV2ADevice>();
        dev->kelvin.vk_renderer = &state;
        g_presents = 0;
        g_present_context = nullptr;
        pgraph_vk_set_present_hook(count_present);
        present_deadline.store(0);
        saved_scale = nv2a_scale;
        nv2a_scale = 1;
        auto& s = pgraph_vk_render_settings();
        s.anisotropy = -1;
        s.shadow_scale = 0;
        s.sampler_reset = 0;
    }
    void TearDown() override {
        dev->kelvin.vk_renderer = nullptr;
        pgraph_vk_set_present_hook(nullptr);
        present_deadline.store(0);
        nv2a_scale = saved_scale;
    }
    // Runs the step as the pusher does: with the PFIFO lock held.
    void run_pending() {
        dev->pfifo.lock.lock();
        pgraph_vk_process_pending(dev.get());
        // The step hands the PFIFO lock back and leaves the PGRAPH lock free.
        bool pfifo_free = true, pgraph_free = false;
        std::thread probe([&] {
            pfifo_free = dev->pfifo.lock.try_lock();
            if (pfifo_free) dev->pfifo.lock.unlock();
            pgraph_free = dev->kelvin.pgraph_lock.try_lock();
            if (pgraph_free) dev->kelvin.pgraph_lock.unlock();
        });
        probe.join();
        EXPECT_FALSE(pfifo_free);
        EXPECT_TRUE(pgraph_free);
        dev->pfifo.lock.unlock();
    }

    VkRendererState state;
    std::unique_ptr<NV2ADevice> dev;
    int32_t saved_scale = 1;
};

TEST_F(PendingWork, DisplayRequestsAndDeadlinesPresent) {
    const int64_t now = int64_t(platform::monotonic_us());
    struct Case {
        const char* name;
        bool display;
        int64_t deadline;  // 0 none
        int presents;
        int64_t deadline_after;
    };
    const Case cases[] = {
        {"nothing to do", false, 0, 0, 0},
        {"display update", true, 0, 1, 0},
        {"deadline passed", false, now - 1000, 1, 0},
        {"deadline ahead", false, now + 60'000'000, 0, now + 60'000'000},
        // The delayed early picture first, then the display's own.
        {"display update with a deadline ahead", true, now + 60'000'000, 2, 0},
        {"display update with a passed deadline", true, now - 1000, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_presents = 0;
        present_deadline.store(c.deadline);
        {
            std::lock_guard<std::mutex> hold(dev->kelvin.display_update.lock);
            dev->kelvin.display_update.done = 0;
        }
        dev->kelvin.display_update.requested.store(c.display ? 1 : 0);
        run_pending();
        EXPECT_EQ(g_presents.load(), c.presents);
        EXPECT_EQ(present_deadline.load(), c.deadline_after);
        EXPECT_EQ(dev->kelvin.display_update.requested.load(), 0);
        EXPECT_EQ(dev->kelvin.display_update.done, c.display ? 1 : 0);
        if (c.presents) {
            EXPECT_EQ(g_present_context.load(), &dev->kelvin);
        }
    }
}

TEST_F(PendingWork, RenderOptionsClampAndRaiseOneSync) {
    struct Case {
        int32_t scale, anisotropy, shadow;
        bool request;
        int32_t want_scale, want_shadow;
        uint8_t sampler_reset;
    };
    const Case cases[] = {
        {0, 4, 0, true, 1, 1, 1},     // below 2 gives 1; a new anisotropy resets samplers
        {1, 4, 1, false, 1, 1, 0},    // the same values: no request
        {12, 4, 12, true, 10, 10, 0}, // clamped to 10; anisotropy unchanged
        {-5, 4, 10, true, 1, 10, 0},
        {-5, 16, 10, true, 1, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << "/" << c.anisotropy << "/" << c.shadow);
        auto& s = pgraph_vk_render_settings();
        s.sampler_reset = 0;
        {
            std::lock_guard<std::mutex> hold(dev->kelvin.sync.lock);
            dev->kelvin.sync.done = 1;
        }
        dev->kelvin.sync.requested.store(0);
        state.download_dirty_pending = 0;
        pgraph_vk_set_render_options(dev.get(), c.scale, c.anisotropy, c.shadow);
        EXPECT_EQ(dev->kelvin.sync.requested.load(), c.request ? 1 : 0);
        EXPECT_EQ(dev->kelvin.sync.done, c.request ? 0 : 1);
        EXPECT_EQ(state.download_dirty_pending.load(), c.request ? 1 : 0);
        EXPECT_EQ(nv2a_scale, c.want_scale);
        EXPECT_EQ(s.shadow_scale.load(), c.want_shadow);
        EXPECT_EQ(s.anisotropy.load(), c.anisotropy);
        EXPECT_EQ(s.sampler_reset.load(), c.sampler_reset);
    }
}

// A thread that changed the options and waits for the dirty surfaces is let
// go by the next pending-work pass, which also serves the sync request.
TEST_F(PendingWork, SyncWaitEndsAtTheNextPass) {
    std::memset(dev->kelvin.texture_dirty, 0, sizeof dev->kelvin.texture_dirty);
    pgraph_vk_set_render_options(dev.get(), 2, 8, 2);
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        pgraph_vk_sync_wait(dev.get());
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(released.load());
    run_pending();
    waiter.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(dev->kelvin.sync.requested.load(), 0);
    EXPECT_EQ(dev->kelvin.sync.done, 1);
    EXPECT_EQ(pgraph_vk_render_settings().sampler_reset.load(), 0);
    for (uint8_t d : dev->kelvin.texture_dirty) EXPECT_EQ(d, 1);
    EXPECT_EQ(g_presents.load(), 0);
}

TEST(VulkanRendererRow, RegistersAsVulkan) {
    renderer_registry_reset();
    pgraph_vk_register_renderer();
    const RendererOps* ops = renderer_lookup(kRendererVulkan);
    ASSERT_EQ(ops, &pgraph_vk_renderer);
    EXPECT_STREQ(ops->name, "Vulkan");
    EXPECT_EQ(ops->init, &pgraph_vk_init);
    EXPECT_EQ(ops->process_pending, &pgraph_vk_process_pending);
    renderer_registry_reset();
}

class VulkanRenderer : public vkh::VulkanTest {};

// The registry starts the renderer on a device: the state holds the shared
// device and both command buffers; a failed start leaves no state behind.
TEST_F(VulkanRenderer, StartsThroughTheRegistryAndFallsBackCleanly) {
    auto dev = std::make_unique<NV2ADevice>();
    dev->kelvin.device = dev.get();
    renderer_registry_reset();
    pgraph_vk_register_renderer();
    const uint32_t saved = nv2a_configured_renderer;
    nv2a_configured_renderer = kRendererVulkan;

    testing::internal::CaptureStderr();
    const bool started = renderer_try_init(&dev->kelvin);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << log;
    VkRendererState* vs = pgraph_vk_state(dev.get());
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(dev->kelvin.renderer, &pgraph_vk_renderer);
    EXPECT_NE(vs->command_pool, VK_NULL_HANDLE);
    EXPECT_EQ(vs->command_buffer, vs->command_buffers[0]);
    EXPECT_EQ(vs->aux_command_buffer, vs->command_buffers[1]);
    EXPECT_NE(vs->command_buffers[0], vs->command_buffers[1]);
    EXPECT_EQ(pgraph_vk_get_shared_device(nullptr), 1);
    pgraph_vk_end_aux_commands(dev.get(), pgraph_vk_begin_aux_commands(dev.get()));
    pgraph_vk_finalize(dev.get());
    EXPECT_EQ(pgraph_vk_state(dev.get()), nullptr);

    // A second process-like start that cannot find a presentable family.
    pgraph_vk_setup_reset();
    PgraphVkWindowHooks hooks;
    hooks.can_present = [](VkPhysicalDevice, uint32_t) { return false; };
    pgraph_vk_set_window_hooks(&hooks);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(renderer_try_init(&dev->kelvin));
    const std::string failed = testing::internal::GetCapturedStderr();
    EXPECT_NE(failed.find("nv2a error: Failed to initialize Vulkan renderer: Failed to find a suitable GPU\n"),
              std::string::npos)
        << failed;
    EXPECT_EQ(pgraph_vk_state(dev.get()), nullptr);
    EXPECT_EQ(pgraph_vk_get_shared_device(nullptr), -1);

    nv2a_configured_renderer = saved;
    renderer_registry_reset();
}

// Threads that each take the auxiliary buffer, record a fill of their own
// buffer and submit: the buffer is held from begin to the end of the
// submission, so the recordings never mix (validation stays clean) and every
// fill lands.
TEST_F(VulkanRenderer, AuxiliaryBufferIsHeldFromBeginToSubmit) {
    std::string error;
    ASSERT_TRUE(start_device(&error)) << error;
    constexpr int kThreads = 4, kRounds = 25;
    constexpr VkDeviceSize kWords = 256;
    std::vector<GpuBuffer> buffers(kThreads);
    for (auto& b : buffers) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = kWords * 4;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        ASSERT_EQ(gpu_memory_create_buffer(r->allocator, info, GpuMemoryUsage::kDeviceLocal, "aux fill", &b),
                  VK_SUCCESS);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                VkCommandBuffer cmd = pgraph_vk_begin_aux_commands(r);
                EXPECT_EQ(r->in_aux_command_buffer, 1);
                VkMemoryBarrier b{};
                b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
                b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
                b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
                vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &b,
                                     0, nullptr, 0, nullptr);
                vkCmdFillBuffer(cmd, buffers[size_t(t)].buffer, 0, VK_WHOLE_SIZE, uint32_t(t * 1000 + i));
                pgraph_vk_end_aux_commands(r, cmd);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(r->in_aux_command_buffer, 0);
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<uint8_t> bytes = read_buffer(buffers[size_t(t)].buffer, 0, kWords * 4);
        ASSERT_EQ(bytes.size(), kWords * 4);
        for (VkDeviceSize w = 0; w < kWords; ++w) {
            uint32_t v;
            std::memcpy(&v, bytes.data() + w * 4, 4);
            ASSERT_EQ(v, uint32_t(t * 1000 + kRounds - 1));
        }
    }
    for (auto& b : buffers) gpu_memory_destroy_buffer(r->allocator, &b);
}

// The main buffer is recorded on the pusher's thread while another thread
// makes a one-off auxiliary submission: the two buffers come from different
// pools, so neither use touches the other's pool (validation checks the
// threading).
TEST_F(VulkanRenderer, MainAndAuxiliaryBuffersRecordOnTwoThreads) {
    std::string error;
    ASSERT_TRUE(start_device(&error)) << error;
    EXPECT_NE(r->command_pool, r->aux_command_pool);
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        while (!stop.load()) {
            vkBeginCommandBuffer(r->command_buffer, &begin);
            for (int i = 0; i < 50; ++i) {
                VkMemoryBarrier b{};
                b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
                vkCmdPipelineBarrier(r->command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                     VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 1, &b, 0, nullptr, 0, nullptr);
            }
            vkEndCommandBuffer(r->command_buffer);
        }
    });
    for (int i = 0; i < 30; ++i) {
        VkCommandBuffer cmd = pgraph_vk_begin_aux_commands(r);
        VkMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 1, &b,
                             0, nullptr, 0, nullptr);
        pgraph_vk_end_aux_commands(r, cmd);
    }
    stop = true;
    pusher.join();
}

// Ending auxiliary commands that were never begun is refused with a line
// rather than submitting a buffer in the wrong state.
TEST_F(VulkanRenderer, EndWithoutBeginIsRefused) {
    std::string error;
    ASSERT_TRUE(start_device(&error)) << error;
    testing::internal::CaptureStderr();
    pgraph_vk_end_aux_commands(r, r->aux_command_buffer);
    pgraph_vk_end_aux_commands(static_cast<VkRendererState*>(nullptr), VK_NULL_HANDLE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("auxiliary commands ended without being begun"), std::string::npos);
    // The buffer is still usable afterwards.
    pgraph_vk_end_aux_commands(r, pgraph_vk_begin_aux_commands(r));
}

}  // namespace
