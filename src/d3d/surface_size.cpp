#include "d3d/surface_size.h"

#include "guest/memory.h"
#include "guest/memory_layout.h"

namespace d3d {

namespace {
constexpr uint32_t kRecordBytes = 20;  // common, data, lock, format, size
constexpr uint32_t kFallbackWidth = 640;
constexpr uint32_t kFallbackHeight = 480;
}  // namespace

void d3d_surface_size(uint32_t resource, uint32_t& width, uint32_t& height) {
    width = kFallbackWidth;
    height = kFallbackHeight;
    if (resource == 0 || !xbox_IsMappedRange(resource, kRecordBytes)) return;
    const uint32_t common = guest::ld32(resource);
    if ((common & 0x60000) != 0x40000) return;  // neither a texture nor a surface
    const uint32_t format = guest::ld32(resource + 12);
    const uint32_t size = guest::ld32(resource + 16);
    if (size != 0) {
        width = (size & 0xFFF) + 1;
        height = ((size >> 12) & 0xFFF) + 1;
    } else {
        width = 1u << ((format >> 20) & 0xF);
        height = 1u << ((format >> 24) & 0xF);
    }
}

}  // namespace d3d
