// Model mesh records and their binding to the packed file.
#include "game/render_utilities/model_mesh.h"

#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/render_utilities/model_access.h"
#include "game/render_utilities/packed_file_access.h"
#include "game/unwritten.h"

namespace game::render_utilities {
using namespace guest;

namespace {

void protect_range(GuestContext& c, uint32_t address, uint32_t bytes, uint32_t ret_addr) {
    push32(c, kMeshDataProtection);
    push32(c, bytes);
    push32(c, address);
    frame_loop_tasks_maths::call_stdcall(c, xdk_system::kSetPhysicalProtectionAddress, ret_addr, 12);
}

}  // namespace

GUEST_FUNCTION(BindModelResources) {
    constexpr uint32_t r = kBindModelResourcesAddress;
    const uint32_t model = arg32(c, 1);
    const uint32_t file = arg32(c, 2);
    const uint32_t object = new_packed_file(c, file, r);
    c.eax = 0;
    if (object == 0) return ret(c);  // Mended: a failed operator new constructs the object at guest 0 -> nothing is bound
    const uint32_t info = object + kPackedObjectInfo;
    if (ld32(info + kInfoResolved) == 0) return ret(c);

    // Mended: a file without user blocks reads block 0's words at guest 8..32 -> no textures, no flags, no range
    const uint32_t block0 = ld32(object + kPackedObjectUserBlock);
    const uint32_t textures = block0 != 0 ? ld32(block0 + kTextureBlockCount) : 0;
    const uint32_t flags = block0 != 0 ? ld32(block0 + kTextureBlockFlags) : 0;
    const uint32_t range_offset = block0 != 0 ? ld32(block0 + kTextureBlockRangeOffset) : 0;
    uint32_t texture_base = 0;
    if (textures != 0) {
        texture_base = next_resource(c, info, r);
        st32(block0 + kTextureBlockFirst, texture_base);
        for (uint32_t i = 1; i < textures; ++i) next_resource(c, info, r);
    }

    for (uint32_t part_index = 0;; ++part_index) {
        const uint32_t block = next_user_block(info);
        if (block == 0) break;
        const uint32_t part = model_part(model, part_index);
        // Mended: a user block beyond the model's parts writes into guest 0.. -> its meshes are bound, not hung on a part
        if (part != 0) st32(part + kPartUserBlock, block);

        const uint32_t geometries = ld32(block + kPartBlockGeometryCount);
        uint32_t g = block + kPartBlockGeometries;
        for (uint32_t n = 0; n < geometries; ++n, g += kGeometrySize) {
            st32(g + kGeometryVertexBuffer, next_resource(c, info, r));
            for (int32_t i = 1; i < static_cast<int32_t>(ld32(g + kGeometryHeaderCount)); ++i) next_resource(c, info, r);
            if (ld32(g + kGeometryIndexBuffer) == 0) st32(g + kGeometryIndexBuffer, next_resource(c, info, r));
        }

        const uint32_t meshes = ld32(block + kPartBlockMeshCount);
        uint32_t m = g;
        for (uint32_t j = 0; j < meshes; ++j) {
            if (flags == kModelFlagsAllDrawable) st32(m + kMeshDrawSwitch, 1);
            for (uint32_t h = 0; h < kMeshHookBytes; ++h) {
                const uint8_t hook = ld8(m + kMeshHooks + h);
                if (hook == 0) break;
                if (hook == kHookPartFlag && part != 0) {
                    st8(part + kPartHook3, 1);
                    st8(mesh_slot(part, j) + kMeshSlotHook3, 1);
                }
            }
            if (part != 0) st32(mesh_slot(part, j) + kMeshSlotMesh, m);
            st32(m + kMeshGeometry, block + kPartBlockGeometries + kGeometrySize * ld32(m + kMeshGeometry));
            if (ld32(m + kMeshDrawKind) != kDrawKindGeometryIndices) {
                const uint32_t header = next_resource(c, info, r);
                st32(m + kMeshResource, header);
                // Mended: with the headers used up the game reads the range at guest 4 and 12 -> no attributes set
                if (range_offset == 0 && header != 0)
                    protect_range(c, ld32(header + kResourceData), ld32(header + kResourceDataBytes), r);
            }
            uint32_t t = m + (ld32(m + kMeshLighting) != 0 ? kMeshLitSize : kMeshSize);
            const uint32_t items = ld32(m + kMeshItemCount);
            for (uint32_t n = 0; n < items; ++n, t += kStageItemSize) {
                const int32_t index = lds32(t + kStageTexture);
                st32(t + kStageTexture, index < 0 ? 0 : texture_base + kTextureHeaderSize * static_cast<uint32_t>(index));
            }
            m = t;
        }
    }
    if (range_offset != 0) protect_range(c, file + range_offset, ld32(block0 + kTextureBlockRangeBytes), r);
    delete_packed_file(c, object, r);
    ret(c);
}

}  // namespace game::render_utilities
