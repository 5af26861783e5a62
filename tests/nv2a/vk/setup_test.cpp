#include "nv2a/vk/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/renderer.h"
#include "nv2a/vk/renderer_vk.h"
#include "support/scoped_env.h"
#include "support/vk_harness.h"

namespace {

using testing_support::ScopedEnv;

std::string joined_missing(const VkPhysicalDeviceFeatures& supported, VkPhysicalDeviceFeatures* enabled,
                           bool* ok) {
    char text[256];
    testing::internal::CaptureStderr();
    *ok = pgraph_vk_check_features(supported, enabled, text, sizeof text);
    testing::internal::GetCapturedStderr();
    return text;
}

VkBool32& field(VkPhysicalDeviceFeatures& f, const char* name) {
    for (const PgraphVkFeatureRow& row : pgraph_vk_feature_rows) {
        if (std::strcmp(row.name, name) == 0) {
            return *reinterpret_cast<VkBool32*>(reinterpret_cast<unsigned char*>(&f) + row.offset);
        }
    }
    ADD_FAILURE() << "no row " << name;
    static VkBool32 dummy;
    return dummy;
}

TEST(VulkanFeatureCheck, TableNamesTheFieldsItReads) {
    // Each row's offset must be the VkPhysicalDeviceFeatures member of its
    // name: set one member by name through the C structure and see the table
    // find exactly it.
    VkPhysicalDeviceFeatures f{};
    f.depthClamp = VK_TRUE;
    f.shaderTessellationAndGeometryPointSize = VK_TRUE;
    f.textureCompressionBC = VK_TRUE;
    int set = 0;
    for (const PgraphVkFeatureRow& row : pgraph_vk_feature_rows) {
        const bool on = *reinterpret_cast<VkBool32*>(reinterpret_cast<unsigned char*>(&f) + row.offset) == VK_TRUE;
        const bool want = std::strcmp(row.name, "depthClamp") == 0 ||
                          std::strcmp(row.name, "shaderTessellationAndGeometryPointSize") == 0 ||
                          std::strcmp(row.name, "textureCompressionBC") == 0;
        EXPECT_EQ(on, want) << row.name;
        set += on;
    }
    EXPECT_EQ(set, 3);
    int required = 0;
    for (const PgraphVkFeatureRow& row : pgraph_vk_feature_rows) required += row.required;
    EXPECT_EQ(required, 6);
}

TEST(VulkanFeatureCheck, MissingFeaturesAreNamedAndOptionalOnesFollowTheDevice) {
    VkPhysicalDeviceFeatures all{};
    for (const PgraphVkFeatureRow& row : pgraph_vk_feature_rows) field(all, row.name) = VK_TRUE;
    all.robustBufferAccess = VK_TRUE;  // not in the table: never enabled

    struct Case {
        std::vector<const char*> lacking;
        bool ok;
        const char* missing;
    };
    const Case cases[] = {
        {{}, true, ""},
        {{"samplerAnisotropy", "wideLines", "largePoints", "textureCompressionBC"}, true, ""},
        {{"geometryShader", "shaderClipDistance"}, false, "geometryShader, shaderClipDistance"},
        {{"depthClamp"}, false, "depthClamp"},
        {{"depthClamp", "fillModeNonSolid", "geometryShader", "occlusionQueryPrecise", "shaderClipDistance",
          "shaderTessellationAndGeometryPointSize", "wideLines"},
         false,
         "depthClamp, fillModeNonSolid, geometryShader, occlusionQueryPrecise, shaderClipDistance, "
         "shaderTessellationAndGeometryPointSize"},
    };
    for (const Case& c : cases) {
        VkPhysicalDeviceFeatures supported = all;
        for (const char* name : c.lacking) field(supported, name) = VK_FALSE;
        VkPhysicalDeviceFeatures enabled{};
        bool ok = false;
        EXPECT_EQ(joined_missing(supported, &enabled, &ok), c.missing);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(enabled.robustBufferAccess, VK_FALSE);
        for (const PgraphVkFeatureRow& row : pgraph_vk_feature_rows) {
            EXPECT_EQ(field(enabled, row.name), field(supported, row.name)) << row.name;
        }
    }
}

TEST(VulkanFeatureCheck, EachMissingFeaturePrintsItsLineAndTheTextStaysInItsBuffer) {
    VkPhysicalDeviceFeatures none{};
    VkPhysicalDeviceFeatures enabled{};
    char small[24];
    std::memset(small, 'x', sizeof small);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pgraph_vk_check_features(none, &enabled, small, 20));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(small), "depthClamp, fillMod");
    EXPECT_EQ(small[20], 'x');  // nothing written past the given size
    for (const char* name : {"depthClamp", "fillModeNonSolid", "geometryShader", "occlusionQueryPrecise",
                             "shaderClipDistance", "shaderTessellationAndGeometryPointSize"}) {
        EXPECT_NE(err.find(std::string("Error: Device does not support required feature ") + name + "\n"),
                  std::string::npos)
            << name;
    }
    EXPECT_EQ(err.find("samplerAnisotropy"), std::string::npos);
}

TEST(VulkanDeviceChoice, DiscreteFirstThenFirstSuitable) {
    constexpr auto D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    constexpr auto I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    constexpr auto C = VK_PHYSICAL_DEVICE_TYPE_CPU;
    struct Case {
        std::vector<PgraphVkCandidate> list;
        int want;
    };
    const Case cases[] = {
        {{{I, true}, {D, true}}, 1},                 // an integrated GPU listed first
        {{{D, true}, {D, true}}, 0},                 // the first discrete one
        {{{I, true}, {C, true}}, 0},                 // no discrete: the first suitable
        {{{D, false}, {C, true}, {I, true}}, 1},     // an unsuitable discrete one is passed over
        {{{I, false}, {D, false}}, -1},
        {{}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(pgraph_vk_choose_device(c.list.data(), c.list.size()), c.want);
}

TEST(VulkanApiVersion, CappedAndRefusedBelow11) {
    struct Case {
        uint32_t loader;
        bool no13;
        uint32_t want;
    };
    const Case cases[] = {
        {0, false, 0},
        {VK_MAKE_API_VERSION(0, 1, 0, 0), false, 0},
        {VK_MAKE_API_VERSION(0, 1, 0, 4095), false, 0},
        {VK_MAKE_API_VERSION(0, 1, 1, 0), false, VK_MAKE_API_VERSION(0, 1, 1, 0)},
        {VK_MAKE_API_VERSION(0, 1, 2, 198), false, VK_MAKE_API_VERSION(0, 1, 2, 198)},
        {VK_MAKE_API_VERSION(0, 1, 3, 239), false, VK_MAKE_API_VERSION(0, 1, 3, 0)},
        {VK_MAKE_API_VERSION(0, 1, 4, 0), false, VK_MAKE_API_VERSION(0, 1, 3, 0)},
        {VK_MAKE_API_VERSION(0, 1, 3, 239), true, VK_MAKE_API_VERSION(0, 1, 2, 0)},
        {VK_MAKE_API_VERSION(0, 1, 1, 7), true, VK_MAKE_API_VERSION(0, 1, 1, 7)},
    };
    for (const Case& c : cases) EXPECT_EQ(pgraph_vk_pick_api_version(c.loader, c.no13), c.want) << std::hex << c.loader;
}

TEST(VulkanSharedDevice, NothingBeforeTheSetUp) {
    pgraph_vk_setup_reset();
    SharedVulkanDevice out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(pgraph_vk_get_shared_device(&out), 0);
    EXPECT_EQ(out.queue_family, 0xABABABABu);  // untouched
    EXPECT_EQ(pgraph_vk_get_shared_device(nullptr), 0);
    EXPECT_EQ(pgraph_vk_missing_features(), nullptr);
}

class VulkanSetup : public vkh::VulkanTest {};


TEST_F(VulkanSetup, SharedRecordIsPublishedAfterASuccessfulSetUp) {
    ScopedEnv env{{"NV2A_VK_NO13", nullptr}};
    EXPECT_EQ(pgraph_vk_get_shared_device(nullptr), 0);
    testing::internal::CaptureStderr();
    std::string error;
    const bool ok = start_device(&error);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error << "\n" << log;

    SharedVulkanDevice shared{};
    ASSERT_EQ(pgraph_vk_get_shared_device(&shared), 1);
    EXPECT_EQ(shared.instance, r->instance);
    EXPECT_EQ(shared.physical_device, r->physical_device);
    EXPECT_EQ(shared.device, r->device);
    EXPECT_EQ(shared.queue, r->queue);
    EXPECT_EQ(shared.queue_family, r->queue_family);
    EXPECT_EQ(shared.api_version, r->api_version);
    EXPECT_EQ(shared.api_version, VK_MAKE_API_VERSION(0, 1, 3, 0));  // lavapipe is 1.3
    EXPECT_EQ(shared.dynamic_rendering, 1);
    EXPECT_EQ(shared.push_descriptor, 1);
    ASSERT_NE(pgraph_vk_missing_features(), nullptr);
    EXPECT_STREQ(pgraph_vk_missing_features(), "");
    EXPECT_EQ(r->enabled_features.geometryShader, VK_TRUE);
    EXPECT_NE(r->debug_messenger, VK_NULL_HANDLE);
    EXPECT_NE(r->allocator, nullptr);

    // No window: no window extensions, family 0 serves (every family can present).
    const size_t at = log.find("Enabled instance extensions:\n");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at, log.find("Warning: Validation") - at),
              "Enabled instance extensions:\n- VK_EXT_debug_utils\n- VK_KHR_surface\n");
    EXPECT_EQ(pgraph_vk_find_queue_family(r->physical_device), 0u);
    EXPECT_NE(log.find("Selected physical device: "), std::string::npos);
    EXPECT_EQ(log.find("through extensions"), std::string::npos);

    // The borrowed queue works under the queue lock from another thread.
    std::thread borrower([&shared] {
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.queueFamilyIndex = shared.queue_family;
        VkCommandPool pool;
        ASSERT_EQ(vkCreateCommandPool(shared.device, &pool_info, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        VkCommandBuffer cmd;
        ASSERT_EQ(vkAllocateCommandBuffers(shared.device, &alloc, &cmd), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &begin);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        for (int i = 0; i < 20; ++i) {
            pgraph_vk_queue_lock();
            EXPECT_EQ(vkQueueSubmit(shared.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
            EXPECT_EQ(vkQueueWaitIdle(shared.queue), VK_SUCCESS);
            pgraph_vk_queue_unlock();
        }
        vkDestroyCommandPool(shared.device, pool, nullptr);
    });
    for (int i = 0; i < 20; ++i) pgraph_vk_end_aux_commands(r, pgraph_vk_begin_aux_commands(r));
    borrower.join();
}

// A driver run below 1.3 takes dynamic rendering and synchronization2 from
// their extensions and loads their commands into the core slots.
TEST_F(VulkanSetup, No13TakesTheExtensionPath) {
    ScopedEnv env{{"NV2A_VK_NO13", "1"}};
    testing::internal::CaptureStderr();
    std::string error;
    const bool ok = start_device(&error);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error << "\n" << log;
    SharedVulkanDevice shared{};
    ASSERT_EQ(pgraph_vk_get_shared_device(&shared), 1);
    EXPECT_EQ(shared.api_version, VK_MAKE_API_VERSION(0, 1, 2, 0));
    EXPECT_EQ(shared.dynamic_rendering, 1);
    EXPECT_NE(log.find("- VK_KHR_dynamic_rendering\n- VK_KHR_synchronization2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Vulkan 1.3's dynamic rendering and synchronization2 through extensions (Vulkan 1.2)\n"),
              std::string::npos)
        << log;
    ASSERT_NE(vkCmdPipelineBarrier2, nullptr);
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(vkCmdBeginRendering),
              vkGetDeviceProcAddr(r->device, "vkCmdBeginRenderingKHR"));
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(vkCmdEndRendering),
              vkGetDeviceProcAddr(r->device, "vkCmdEndRenderingKHR"));
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(vkCmdPipelineBarrier2),
              vkGetDeviceProcAddr(r->device, "vkCmdPipelineBarrier2KHR"));

    // The loaded command records validation-clean on the 1.2 device.
    VkCommandBuffer cmd = pgraph_vk_begin_aux_commands(r);
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dep);
    pgraph_vk_end_aux_commands(r, cmd);
}

// Window hooks: the window's extensions are asked for (an unknown one is
// warned about and left out), and a window no family can present to leaves
// no suitable GPU: the state goes to -1 with the chained message, and
// everything built is gone.
TEST_F(VulkanSetup, NoPresentableFamilyFailsWithTheChainedMessage) {
    static const char* const kExtensions[] = {"VK_KHR_surface", "VK_KHR_not_a_real_extension"};
    static std::atomic<int> destroyed{0};
    static std::atomic<int> surfaces{0};
    destroyed = 0;
    surfaces = 0;
    PgraphVkWindowHooks hooks;
    hooks.instance_extensions = [](uint32_t* count) -> const char* const* {
        *count = 2;
        return kExtensions;
    };
    hooks.create_surface = [](VkInstance instance) { surfaces += instance != VK_NULL_HANDLE; };
    hooks.can_present = [](VkPhysicalDevice, uint32_t) { return false; };
    hooks.presenter_destroy = [](NV2ADevice*) { ++destroyed; };
    pgraph_vk_set_window_hooks(&hooks);

    testing::internal::CaptureStderr();
    std::string error;
    EXPECT_FALSE(start_device(&error));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Failed to initialize Vulkan renderer: Failed to find a suitable GPU");
    EXPECT_EQ(pgraph_vk_get_shared_device(nullptr), -1);
    EXPECT_EQ(surfaces.load(), 1);
    EXPECT_EQ(destroyed.load(), 0);  // no device was made
    EXPECT_NE(log.find("Warning: extension not available: VK_KHR_not_a_real_extension\n"), std::string::npos);
    EXPECT_NE(log.find("Enabled instance extensions:\n- VK_EXT_debug_utils\n- VK_KHR_surface\nWarning: Valid"),
              std::string::npos)
        << log;
    EXPECT_EQ(r->instance, VK_NULL_HANDLE);
    EXPECT_EQ(r->debug_messenger, VK_NULL_HANDLE);
    EXPECT_EQ(r->device, VK_NULL_HANDLE);
    EXPECT_EQ(pgraph_vk_missing_features(), nullptr);  // the check never ran
}

// The tear-down runs the presentation's release while the device exists.
TEST_F(VulkanSetup, FinalizeReleasesPresentationFirst) {
    static std::atomic<int> destroyed{0};
    static std::atomic<bool> device_alive{false};
    static VkRendererState* state = nullptr;
    destroyed = 0;
    state = r;
    PgraphVkWindowHooks hooks;
    hooks.presenter_destroy = [](NV2ADevice*) {
        ++destroyed;
        device_alive = state->device != VK_NULL_HANDLE;
    };
    pgraph_vk_set_window_hooks(&hooks);
    testing::internal::CaptureStderr();
    std::string error;
    const bool ok = start_device(&error);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
    pgraph_vk_finalize_command_buffers(r);
    pgraph_vk_finalize_instance(r, nullptr);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(device_alive.load());
    EXPECT_EQ(r->device, VK_NULL_HANDLE);
    EXPECT_EQ(r->instance, VK_NULL_HANDLE);
    EXPECT_EQ(r->allocator, nullptr);
    // The state stays: the host renderer never sees a device come back.
    EXPECT_EQ(pgraph_vk_get_shared_device(nullptr), 1);
}

}  // namespace
