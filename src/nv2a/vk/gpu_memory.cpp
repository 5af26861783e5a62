#include "nv2a/vk/gpu_memory.h"

#include <cstdio>

namespace {

struct UsageFlags {
    VkMemoryPropertyFlags required;
    VkMemoryPropertyFlags wanted;
    VkMemoryPropertyFlags unwanted;
};

UsageFlags usage_flags(GpuMemoryUsage usage) {
    switch (usage) {
        case GpuMemoryUsage::kDeviceLocal:
            return {0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
        case GpuMemoryUsage::kUpload:
            // Sequential writes need no cache; coherent memory needs no flush.
            return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                    VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
        case GpuMemoryUsage::kReadback:
            return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 0};
    }
    return {0, 0, 0};
}

int bit_count(uint32_t v) { return __builtin_popcount(v); }

}  // namespace

uint32_t gpu_memory_choose_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
                                GpuMemoryUsage usage) {
    const UsageFlags f = usage_flags(usage);
    uint32_t best = 0xFFFFFFFFu;
    int best_score = 0;
    for (uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if (!(type_bits & (1u << i))) continue;
        const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        if ((flags & f.required) != f.required) continue;
        // Memory the device cannot use in ordinary ways (protected, lazily
        // allocated) never serves these usages.
        if (flags & (VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT)) continue;
        const int score = 16 * bit_count(flags & f.wanted) - bit_count(flags & f.unwanted);
        if (best == 0xFFFFFFFFu || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

VkMappedMemoryRange gpu_memory_atom_range(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom,
                                          VkDeviceSize allocation_size) {
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    if (atom == 0) atom = 1;
    if (offset > allocation_size) offset = allocation_size;
    VkDeviceSize end = (size == VK_WHOLE_SIZE || size > allocation_size - offset) ? allocation_size : offset + size;
    const VkDeviceSize start = offset / atom * atom;
    // Round the end up without overflowing; an end at or past the allocation
    // size is the allocation's end, which the device accepts unaligned.
    if (end % atom) {
        const VkDeviceSize up = end + (atom - end % atom);
        end = (up < end || up > allocation_size) ? allocation_size : up;
    }
    range.offset = start;
    range.size = end - start;
    return range;
}

GpuMemory* gpu_memory_create(VkPhysicalDevice physical_device, VkDevice device, bool debug_names) {
    if (!physical_device || !device) return nullptr;
    auto* m = new GpuMemory;
    m->physical_device = physical_device;
    m->device = device;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &m->properties);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    m->atom = props.limits.nonCoherentAtomSize ? props.limits.nonCoherentAtomSize : 1;
    m->max_allocations = props.limits.maxMemoryAllocationCount;
    m->debug_names = debug_names && vkSetDebugUtilsObjectNameEXT != nullptr;
    return m;
}

void gpu_memory_destroy(GpuMemory* memory) {
    if (!memory) return;
    if (memory->live.load()) {
        std::fprintf(stderr, "nv2a: GPU memory released with %u allocations still held\n", memory->live.load());
    }
    delete memory;
}

void gpu_memory_set_name(GpuMemory* memory, VkObjectType type, uint64_t handle, const char* name) {
    if (!memory || !memory->debug_names || !name || !handle) return;
    VkDebugUtilsObjectNameInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = name;
    vkSetDebugUtilsObjectNameEXT(memory->device, &info);
}

namespace {

void free_allocation(GpuMemory* m, GpuAllocation* a) {
    if (!a->memory) return;
    if (a->mapped) vkUnmapMemory(m->device, a->memory);
    vkFreeMemory(m->device, a->memory, nullptr);
    m->live.fetch_sub(1);
    *a = GpuAllocation{};
}

// One dedicated allocation for the requirements; the buffer or image is given
// so the driver knows the allocation serves only it.
VkResult allocate(GpuMemory* m, const VkMemoryRequirements& req, GpuMemoryUsage usage, VkBuffer buffer,
                  VkImage image, const char* name, GpuAllocation* out) {
    const uint32_t type = gpu_memory_choose_type(m->properties, req.memoryTypeBits, usage);
    if (type == 0xFFFFFFFFu) return VK_ERROR_FEATURE_NOT_PRESENT;
    // Count first so two threads cannot both take the last slot.
    if (m->live.fetch_add(1) >= m->max_allocations) {
        m->live.fetch_sub(1);
        std::fprintf(stderr, "nv2a: GPU memory: the device's limit of %u allocations is reached\n",
                     m->max_allocations);
        return VK_ERROR_TOO_MANY_OBJECTS;
    }
    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated.buffer = buffer;
    dedicated.image = image;
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.pNext = &dedicated;
    info.allocationSize = req.size;
    info.memoryTypeIndex = type;
    GpuAllocation a;
    VkResult res = vkAllocateMemory(m->device, &info, nullptr, &a.memory);
    if (res != VK_SUCCESS) {
        m->live.fetch_sub(1);
        return res;
    }
    a.size = req.size;
    a.type_index = type;
    a.flags = m->properties.memoryTypes[type].propertyFlags;
    if (a.flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        res = vkMapMemory(m->device, a.memory, 0, VK_WHOLE_SIZE, 0, &a.mapped);
        if (res != VK_SUCCESS) {
            a.mapped = nullptr;
            free_allocation(m, &a);
            return res;
        }
    }
    gpu_memory_set_name(m, VK_OBJECT_TYPE_DEVICE_MEMORY, reinterpret_cast<uint64_t>(a.memory), name);
    *out = a;
    return VK_SUCCESS;
}

}  // namespace

VkResult gpu_memory_create_buffer(GpuMemory* memory, const VkBufferCreateInfo& info, GpuMemoryUsage usage,
                                  const char* name, GpuBuffer* out) {
    if (!memory || !out) return VK_ERROR_INITIALIZATION_FAILED;
    *out = GpuBuffer{};
    GpuBuffer b;
    VkResult res = vkCreateBuffer(memory->device, &info, nullptr, &b.buffer);
    if (res != VK_SUCCESS) return res;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(memory->device, b.buffer, &req);
    res = allocate(memory, req, usage, b.buffer, VK_NULL_HANDLE, name, &b.allocation);
    if (res == VK_SUCCESS) res = vkBindBufferMemory(memory->device, b.buffer, b.allocation.memory, 0);
    if (res != VK_SUCCESS) {
        gpu_memory_destroy_buffer(memory, &b);
        return res;
    }
    gpu_memory_set_name(memory, VK_OBJECT_TYPE_BUFFER, reinterpret_cast<uint64_t>(b.buffer), name);
    *out = b;
    return VK_SUCCESS;
}

void gpu_memory_destroy_buffer(GpuMemory* memory, GpuBuffer* buffer) {
    if (!memory || !buffer) return;
    if (buffer->buffer) vkDestroyBuffer(memory->device, buffer->buffer, nullptr);
    free_allocation(memory, &buffer->allocation);
    *buffer = GpuBuffer{};
}

VkResult gpu_memory_create_image(GpuMemory* memory, const VkImageCreateInfo& info, GpuMemoryUsage usage,
                                 const char* name, GpuImage* out) {
    if (!memory || !out) return VK_ERROR_INITIALIZATION_FAILED;
    *out = GpuImage{};
    GpuImage img;
    VkResult res = vkCreateImage(memory->device, &info, nullptr, &img.image);
    if (res != VK_SUCCESS) return res;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(memory->device, img.image, &req);
    res = allocate(memory, req, usage, VK_NULL_HANDLE, img.image, name, &img.allocation);
    if (res == VK_SUCCESS) res = vkBindImageMemory(memory->device, img.image, img.allocation.memory, 0);
    if (res != VK_SUCCESS) {
        gpu_memory_destroy_image(memory, &img);
        return res;
    }
    gpu_memory_set_name(memory, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<uint64_t>(img.image), name);
    *out = img;
    return VK_SUCCESS;
}

void gpu_memory_destroy_image(GpuMemory* memory, GpuImage* image) {
    if (!memory || !image) return;
    if (image->image) vkDestroyImage(memory->device, image->image, nullptr);
    free_allocation(memory, &image->allocation);
    *image = GpuImage{};
}

namespace {

VkResult mapped_range_op(GpuMemory* m, const GpuAllocation& a, VkDeviceSize offset, VkDeviceSize size,
                         bool flush) {
    if (!m || !a.memory || !a.mapped) return VK_ERROR_MEMORY_MAP_FAILED;
    if (a.flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) return VK_SUCCESS;
    VkMappedMemoryRange range = gpu_memory_atom_range(offset, size, m->atom, a.size);
    if (range.size == 0) return VK_SUCCESS;
    range.memory = a.memory;
    return flush ? vkFlushMappedMemoryRanges(m->device, 1, &range) : vkInvalidateMappedMemoryRanges(m->device, 1, &range);
}

}  // namespace

VkResult gpu_memory_flush(GpuMemory* memory, const GpuAllocation& allocation, VkDeviceSize offset,
                          VkDeviceSize size) {
    return mapped_range_op(memory, allocation, offset, size, true);
}

VkResult gpu_memory_invalidate(GpuMemory* memory, const GpuAllocation& allocation, VkDeviceSize offset,
                               VkDeviceSize size) {
    return mapped_range_op(memory, allocation, offset, size, false);
}
