#include "nv2a/vk/gpu_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "nv2a/vk/renderer_vk.h"
#include "support/vk_harness.h"

namespace {

constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags PR = VK_MEMORY_PROPERTY_PROTECTED_BIT;
constexpr uint32_t kNone = 0xFFFFFFFFu;

VkPhysicalDeviceMemoryProperties memory(std::initializer_list<VkMemoryPropertyFlags> types) {
    VkPhysicalDeviceMemoryProperties p{};
    for (VkMemoryPropertyFlags f : types) p.memoryTypes[p.memoryTypeCount++] = {f, 0};
    p.memoryHeapCount = 1;
    return p;
}

// Memory layouts as drivers report them, and the type each usage must get.
TEST(GpuMemoryTypeChoice, PicksByPreferenceOnDriverLayouts) {
    struct Case {
        const char* layout;
        VkPhysicalDeviceMemoryProperties props;
        uint32_t bits;
        uint32_t device_local, upload, readback;
    };
    const Case cases[] = {
        // Discrete GPU with a small device-local host-visible window (type 3):
        // GPU-only memory avoids it, uploads take plain coherent system memory.
        {"discrete", memory({DL, HV | HC, HV | HC | CA, DL | HV | HC}), 0xF, 0, 1, 2},
        // The same with the cached type not allowed for this resource.
        {"discrete, no cached", memory({DL, HV | HC, HV | HC | CA, DL | HV | HC}), 0xB, 0, 1, 1},
        // Integrated GPU: everything is device-local; cached for readback.
        {"integrated", memory({DL | HV | HC, DL | HV | HC | CA}), 0x3, 0, 0, 1},
        // Software device: one type serves all.
        {"single type", memory({DL | HV | HC | CA}), 0x1, 0, 0, 0},
        // Non-coherent cached memory only: uploads still need host-visible.
        {"cached only", memory({DL, HV | CA}), 0x3, 0, 1, 1},
        // The resource accepts only device-local memory: no host usage fits.
        {"device-only resource", memory({DL, HV | HC}), 0x1, 0, kNone, kNone},
        // Protected memory never serves these usages.
        {"protected", memory({DL | PR, HV | HC | PR}), 0x3, kNone, kNone, kNone},
        {"no types allowed", memory({DL, HV | HC}), 0x0, kNone, kNone, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        EXPECT_EQ(gpu_memory_choose_type(c.props, c.bits, GpuMemoryUsage::kDeviceLocal), c.device_local);
        EXPECT_EQ(gpu_memory_choose_type(c.props, c.bits, GpuMemoryUsage::kUpload), c.upload);
        EXPECT_EQ(gpu_memory_choose_type(c.props, c.bits, GpuMemoryUsage::kReadback), c.readback);
    }
}

TEST(GpuMemoryAtomRange, RoundsToTheAtomWithinTheAllocation) {
    struct Case {
        VkDeviceSize offset, size, atom, allocation;
        VkDeviceSize want_offset, want_size;
    };
    const Case cases[] = {
        {10, 20, 64, 1000, 0, 64},
        {64, 64, 64, 1000, 64, 64},
        {100, VK_WHOLE_SIZE, 64, 1000, 64, 936},
        {990, 5, 64, 1000, 960, 40},           // the end stops at the allocation's end
        {0, 1000, 64, 1000, 0, 1000},
        {5, 3, 1, 1000, 5, 3},                 // coherent-like atom of 1
        {5, 3, 0, 1000, 5, 3},                 // an atom of 0 counts as 1
        {100, ~VkDeviceSize(0) - 50, 64, 1000, 64, 936},  // a size that would overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size << " atom " << c.atom);
        const VkMappedMemoryRange r = gpu_memory_atom_range(c.offset, c.size, c.atom, c.allocation);
        EXPECT_EQ(r.sType, VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
        EXPECT_EQ(r.offset, c.want_offset);
        EXPECT_EQ(r.size, c.want_size);
    }
}

// The rules the device imposes, checked over many ranges: the start is a
// multiple of the atom, the end is one or the allocation's end, the range
// covers the request and is no wider than one atom on either side.
TEST(GpuMemoryAtomRange, SweepMeetsTheDeviceRules) {
    std::mt19937_64 rng(7);
    for (VkDeviceSize atom : {1u, 4u, 64u, 256u}) {
        for (int i = 0; i < 2000; ++i) {
            const VkDeviceSize allocation = 1 + rng() % 5000;
            const VkDeviceSize offset = rng() % allocation;
            const VkDeviceSize size = 1 + rng() % (allocation - offset);
            const VkMappedMemoryRange r = gpu_memory_atom_range(offset, size, atom, allocation);
            const VkDeviceSize end = r.offset + r.size;
            ASSERT_EQ(r.offset % atom, 0u);
            ASSERT_TRUE(end % atom == 0 || end == allocation) << end;
            ASSERT_LE(r.offset, offset);
            ASSERT_GE(end, offset + size);
            ASSERT_LE(end, allocation);
            ASSERT_LT(offset - r.offset, atom);
            ASSERT_LT(end - (offset + size), atom);
        }
    }
}

class GpuMemoryDevice : public vkh::VulkanTest {};

VkBufferCreateInfo buffer_info(VkDeviceSize size, VkBufferUsageFlags usage) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    return info;
}

// Bytes written through a mapped upload buffer reach a device-local buffer by
// a copy on the GPU and come back unchanged through a readback buffer.
TEST_F(GpuMemoryDevice, BufferRoundTrip) {
    std::string error;
    ASSERT_TRUE(start_device(&error)) << error;
    GpuMemory* m = r->allocator;
    ASSERT_NE(m, nullptr);
    const uint32_t before = m->live.load();

    constexpr VkDeviceSize kSize = 64 * 1024 + 12;  // not a multiple of any atom
    GpuBuffer upload, device;
    ASSERT_EQ(gpu_memory_create_buffer(m, buffer_info(kSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT), GpuMemoryUsage::kUpload,
                                       "upload", &upload),
              VK_SUCCESS);
    ASSERT_EQ(gpu_memory_create_buffer(m,
                                       buffer_info(kSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                              VK_BUFFER_USAGE_TRANSFER_DST_BIT),
                                       GpuMemoryUsage::kDeviceLocal, "device", &device),
              VK_SUCCESS);
    ASSERT_NE(upload.allocation.mapped, nullptr);
    EXPECT_TRUE(upload.allocation.flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    EXPECT_EQ(m->live.load(), before + 2);

    std::vector<uint8_t> pattern(kSize);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 131 + (i >> 8));
    std::memcpy(upload.allocation.mapped, pattern.data(), pattern.size());
    ASSERT_EQ(gpu_memory_flush(m, upload.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);

    VkCommandBuffer cmd = pgraph_vk_begin_aux_commands(r);
    VkBufferCopy region{0, 0, kSize};
    vkCmdCopyBuffer(cmd, upload.buffer, device.buffer, 1, &region);
    pgraph_vk_end_aux_commands(r, cmd);

    EXPECT_EQ(read_buffer(device.buffer, 0, kSize), pattern);
    // An odd sub-range comes back too.
    const std::vector<uint8_t> part = read_buffer(device.buffer, 1001, 333);
    EXPECT_EQ(part, std::vector<uint8_t>(pattern.begin() + 1001, pattern.begin() + 1334));

    gpu_memory_destroy_buffer(m, &upload);
    gpu_memory_destroy_buffer(m, &device);
    EXPECT_EQ(upload.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(m->live.load(), before);
}

// At the device's allocation limit a new buffer is refused with a clear
// result, and nothing of it is left behind.
TEST_F(GpuMemoryDevice, AllocationLimitRefusesCleanly) {
    std::string error;
    ASSERT_TRUE(start_device(&error)) << error;
    GpuMemory* m = r->allocator;
    EXPECT_GT(m->max_allocations, 0u);
    const uint32_t real_limit = m->max_allocations;
    GpuBuffer first, second;
    ASSERT_EQ(gpu_memory_create_buffer(m, buffer_info(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT),
                                       GpuMemoryUsage::kDeviceLocal, "first", &first),
              VK_SUCCESS);
    m->max_allocations = m->live.load();  // the limit is reached
    second.buffer = reinterpret_cast<VkBuffer>(uintptr_t(1));
    EXPECT_EQ(gpu_memory_create_buffer(m, buffer_info(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT),
                                       GpuMemoryUsage::kDeviceLocal, "second", &second),
              VK_ERROR_TOO_MANY_OBJECTS);
    EXPECT_EQ(second.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(second.allocation.memory, VK_NULL_HANDLE);
    EXPECT_EQ(m->live.load(), m->max_allocations);
    m->max_allocations = real_limit;
    gpu_memory_destroy_buffer(m, &first);
    EXPECT_EQ(m->live.load(), 0u);
}

// A readback image: a cleared colour comes back through the image path.
TEST_F(GpuMemoryDevice, ImageClearReadsBack) {
    std::string error;
    ASSERT_TRUE(start_device(&error)) << error;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {7, 5, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    GpuImage image;
    ASSERT_EQ(gpu_memory_create_image(r->allocator, info, GpuMemoryUsage::kDeviceLocal, "cleared", &image), VK_SUCCESS);

    VkCommandBuffer cmd = pgraph_vk_begin_aux_commands(r);
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    VkClearColorValue colour{};
    colour.float32[0] = 1.0f;
    colour.float32[1] = 0.0f;
    colour.float32[2] = 1.0f;
    colour.float32[3] = 1.0f;
    vkCmdClearColorImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &b.subresourceRange);
    pgraph_vk_end_aux_commands(r, cmd);

    const std::vector<uint8_t> pixels = read_image(image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 7, 5, 4);
    ASSERT_EQ(pixels.size(), 7u * 5u * 4u);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i + 0], 255);
        ASSERT_EQ(pixels[i + 1], 0);
        ASSERT_EQ(pixels[i + 2], 255);
        ASSERT_EQ(pixels[i + 3], 255);
    }
    gpu_memory_destroy_image(r->allocator, &image);
}

}  // namespace
