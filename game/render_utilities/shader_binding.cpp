// Vertex-shader binding and material lookups.
#include "game/render_utilities/shader_binding.h"

#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/render_utilities/device_shadows.h"

namespace game::render_utilities {
using namespace guest;

namespace {

constexpr int32_t kMaterialSection = 7;
constexpr int32_t kMaterialListEntry = 5;

uint32_t block_entry(uint32_t block, uint32_t i) { return ld32(block + ld32(block + kBlockTableOffset) + 4 * i); }

}  // namespace

GUEST_FUNCTION(SetVertexShaderCached) {
    const uint32_t handle = c.eax;
    if (ld32(shadow::kVertexShader) == handle) return ret(c);
    st32(shadow::kVertexShader, handle);
    push32(c, handle);
    frame_loop_tasks_maths::call_stdcall(c, xdk_direct3d::kD3DDevice_SetVertexShaderAddress,
                                         kSetVertexShaderCachedAddress, 4);
    ret(c);
}

GUEST_FUNCTION(GetMaterialListBlock) {
    const uint32_t resource = c.eax;
    c.eax = 0;
    if (lds32(resource + kBlockEntryCount) < kMaterialSection + 1) return ret(c);
    const uint32_t section = block_entry(resource, kMaterialSection);
    if (section == 0 || lds32(section + kBlockEntryCount) <= kMaterialListEntry) return ret(c);
    c.eax = block_entry(section, kMaterialListEntry);
    ret(c);
}

GUEST_FUNCTION(GetSelectedMaterial) {
    const uint32_t block = c.ecx;
    const uint32_t i = c.eax;
    const uint32_t table = ld32(block + kBlockTableOffset);
    const uint32_t extension = ld32(block + kBlockExtensionOffset);
    c.edx = table + 4 * i;
    const uint32_t list = ld32(block + c.edx);
    // Mended: no extension: the game reads the selection from guest address 4 i -> record 0
    const uint32_t selected = extension != table ? ld16(block + extension + 4 * i) : 0;
    c.eax = list + kMaterialRecordSize * selected;
    ret(c);
}

}  // namespace game::render_utilities
