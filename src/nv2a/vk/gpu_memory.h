// GPU memory for both renderers: every buffer and image gets its own
// (dedicated) allocation of a memory type chosen by what the caller does with
// it, host-visible memory stays mapped for its whole life, and flushes and
// invalidations are widened to the device's nonCoherentAtomSize. Allocations
// are counted against maxMemoryAllocationCount, so running out is a clear
// error rather than a driver failure. With debug names on, every object gets
// its name through VK_EXT_debug_utils.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>

// What the memory is for, which decides the memory type.
enum class GpuMemoryUsage : uint8_t {
    kDeviceLocal,  // GPU only: device-local preferred
    kUpload,       // written once in order by the CPU: host-visible and coherent, not cached
    kReadback,     // read by the CPU: host-visible, cached preferred
};

// The chosen memory type index for the usage among the types in type_bits,
// or 0xFFFFFFFF when none can serve it. Types lacking a required flag are
// never chosen; among the rest the one with the most wanted flags and the
// fewest unwanted ones wins, the lowest index on a tie.
uint32_t gpu_memory_choose_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
                                GpuMemoryUsage usage);

// The range to flush or invalidate for [offset, offset + size) of an
// allocation of allocation_size bytes: the start rounded down and the end
// rounded up to atom, the end never past the allocation (VK_WHOLE_SIZE as
// size reaches the end). The result's memory member is left null.
VkMappedMemoryRange gpu_memory_atom_range(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom,
                                          VkDeviceSize allocation_size);

struct GpuAllocation {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    uint32_t type_index = 0;
    VkMemoryPropertyFlags flags = 0;
    void* mapped = nullptr;  // host-visible memory stays mapped
};

struct GpuBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    GpuAllocation allocation;
};

struct GpuImage {
    VkImage image = VK_NULL_HANDLE;
    GpuAllocation allocation;
};

struct GpuMemory {
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties properties{};
    VkDeviceSize atom = 1;             // nonCoherentAtomSize
    uint32_t max_allocations = 0;      // maxMemoryAllocationCount
    bool debug_names = false;          // vkSetDebugUtilsObjectNameEXT is usable
    std::atomic<uint32_t> live{0};     // allocations held now
};

// Sets up the layer for a device (debug_names: VK_EXT_debug_utils is enabled
// on the instance). Null when the arguments are null.
GpuMemory* gpu_memory_create(VkPhysicalDevice physical_device, VkDevice device, bool debug_names);
// Releases the layer; every buffer and image must be gone.
void gpu_memory_destroy(GpuMemory* memory);

// Creates the buffer with its own allocation, bound and (host-visible) mapped.
// On failure nothing is left behind and *out is empty. A null name gives none.
VkResult gpu_memory_create_buffer(GpuMemory* memory, const VkBufferCreateInfo& info, GpuMemoryUsage usage,
                                  const char* name, GpuBuffer* out);
void gpu_memory_destroy_buffer(GpuMemory* memory, GpuBuffer* buffer);
VkResult gpu_memory_create_image(GpuMemory* memory, const VkImageCreateInfo& info, GpuMemoryUsage usage,
                                 const char* name, GpuImage* out);
void gpu_memory_destroy_image(GpuMemory* memory, GpuImage* image);

// Makes CPU writes visible to the device / device writes visible to the CPU
// for a range of a mapped allocation (nothing to do for coherent memory).
VkResult gpu_memory_flush(GpuMemory* memory, const GpuAllocation& allocation, VkDeviceSize offset,
                          VkDeviceSize size);
VkResult gpu_memory_invalidate(GpuMemory* memory, const GpuAllocation& allocation, VkDeviceSize offset,
                               VkDeviceSize size);

// Names any Vulkan object (nothing without debug names).
void gpu_memory_set_name(GpuMemory* memory, VkObjectType type, uint64_t handle, const char* name);
