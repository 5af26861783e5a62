#include "support/vk_harness.h"

#include <cstring>
#include <filesystem>
#include <mutex>

#include "nv2a/gpu_start.h"
#include "nv2a/renderer.h"
#include "nv2a/vk/gpu_memory.h"
#include "nv2a/vk/renderer_vk.h"
#include "nv2a/vk/setup.h"
#include "platform/env.h"

namespace vkh {

namespace {

std::mutex g_messages_mutex;
std::vector<std::pair<bool, std::string>> g_messages;  // (is error, text)

void sink(VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char* text) {
    std::lock_guard<std::mutex> hold(g_messages_mutex);
    g_messages.emplace_back((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0, text ? text : "");
}

std::string find_file(const char* const* dirs, const char* prefix) {
    for (const char* const* d = dirs; *d; ++d) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(*d, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".json") {
                return entry.path().string();
            }
        }
    }
    return {};
}

}  // namespace

bool sanitizer_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

bool lavapipe_ready(std::string* why) {
    auto fail = [why](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (sanitizer_build()) return fail("lavapipe tests run in the normal build only");
    static const char* const icd_dirs[] = {"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d", nullptr};
    const std::string icd = find_file(icd_dirs, "lvp_icd");
    if (icd.empty()) return fail("lavapipe (mesa-vulkan-drivers) is not installed");
    static const char* const layer_dirs[] = {"/usr/share/vulkan/explicit_layer.d", "/etc/vulkan/explicit_layer.d",
                                             nullptr};
    if (find_file(layer_dirs, "VkLayer_khronos_validation").empty()) {
        return fail("the Vulkan validation layer (vulkan-validationlayers) is not installed");
    }
    // The newer name and the older one, so any loader picks lavapipe alone.
    platform::env_set("VK_DRIVER_FILES", icd.c_str());
    platform::env_set("VK_ICD_FILENAMES", icd.c_str());
    return true;
}

void install_debug_sink() { pgraph_vk_set_debug_sink(sink); }

std::vector<std::string> take_messages(bool errors_only) {
    std::lock_guard<std::mutex> hold(g_messages_mutex);
    std::vector<std::string> out;
    for (auto& [error, text] : g_messages) {
        if (error || !errors_only) out.push_back(std::move(text));
    }
    g_messages.clear();
    return out;
}

void VulkanTest::SetUp() {
    std::string why;
    if (!lavapipe_ready(&why)) GTEST_SKIP() << why;
    install_debug_sink();
    take_messages();
    pgraph_vk_setup_reset();
    pgraph_vk_set_window_hooks(nullptr);
    nv2a_vk_validation = 1;
    r = new VkRendererState();
}

void VulkanTest::TearDown() {
    if (r) {
        pgraph_vk_finalize_command_buffers(r);
        pgraph_vk_finalize_instance(r, nullptr);
        delete r;
        r = nullptr;
    }
    for (const std::string& text : take_messages()) ADD_FAILURE() << "validation error: " << text;
    pgraph_vk_set_debug_sink(nullptr);
    pgraph_vk_set_window_hooks(nullptr);
    nv2a_vk_validation = 0;
}

bool VulkanTest::start_device(std::string* error) {
    RendererError* e = nullptr;
    pgraph_vk_init_instance(r, &e);
    if (e) {
        if (error) *error = e->message ? e->message : "";
        nv2a_error_free(e);
        return false;
    }
    return pgraph_vk_init_command_buffers(r);
}

namespace {

// Every earlier write on the queue made visible to the copy that follows.
void barrier_all_to_transfer(VkCommandBuffer cmd) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &b, 0,
                         nullptr, 0, nullptr);
}

void barrier_transfer_to_host(VkCommandBuffer cmd) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &b, 0, nullptr, 0,
                         nullptr);
}

}  // namespace

std::vector<uint8_t> VulkanTest::read_buffer(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size) {
    std::vector<uint8_t> out;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    GpuBuffer staging;
    if (gpu_memory_create_buffer(r->allocator, info, GpuMemoryUsage::kReadback, "test readback", &staging) !=
        VK_SUCCESS) {
        ADD_FAILURE() << "readback buffer could not be made";
        return out;
    }
    VkCommandBuffer cmd = pgraph_vk_begin_aux_commands(r);
    barrier_all_to_transfer(cmd);
    VkBufferCopy region{offset, 0, size};
    vkCmdCopyBuffer(cmd, buffer, staging.buffer, 1, &region);
    barrier_transfer_to_host(cmd);
    pgraph_vk_end_aux_commands(r, cmd);
    gpu_memory_invalidate(r->allocator, staging.allocation, 0, VK_WHOLE_SIZE);
    const auto* p = static_cast<const uint8_t*>(staging.allocation.mapped);
    out.assign(p, p + size);
    gpu_memory_destroy_buffer(r->allocator, &staging);
    return out;
}

std::vector<uint8_t> VulkanTest::read_image(VkImage image, VkImageLayout layout, uint32_t width, uint32_t height,
                                            uint32_t bytes_per_pixel) {
    std::vector<uint8_t> out;
    const VkDeviceSize size = VkDeviceSize(width) * height * bytes_per_pixel;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    GpuBuffer staging;
    if (gpu_memory_create_buffer(r->allocator, info, GpuMemoryUsage::kReadback, "test image readback", &staging) !=
        VK_SUCCESS) {
        ADD_FAILURE() << "readback buffer could not be made";
        return out;
    }
    VkCommandBuffer cmd = pgraph_vk_begin_aux_commands(r);
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.oldLayout = layout;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1, &region);
    if (layout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL && layout != VK_IMAGE_LAYOUT_UNDEFINED) {
        VkImageMemoryBarrier back = b;
        back.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        back.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        back.newLayout = layout;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &back);
    }
    barrier_transfer_to_host(cmd);
    pgraph_vk_end_aux_commands(r, cmd);
    gpu_memory_invalidate(r->allocator, staging.allocation, 0, VK_WHOLE_SIZE);
    const auto* p = static_cast<const uint8_t*>(staging.allocation.mapped);
    out.assign(p, p + size);
    gpu_memory_destroy_buffer(r->allocator, &staging);
    return out;
}

}  // namespace vkh
