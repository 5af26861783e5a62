// Model preparation and part bounds.
#include "game/render_utilities/model_prepare.h"

#include <bit>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/relocation.h"
#include "game/render_utilities/model_access.h"
#include "game/render_utilities/model_mesh.h"
#include "game/unwritten.h"
#include "guest/sse.h"
#include "guest/translated.h"

namespace game::render_utilities {
using namespace guest;
using frame_loop_tasks_maths::kNegativeUnitConstant;
using frame_loop_tasks_maths::kUnitConstant;

namespace {

// RelocateResource on a block: EAX = 1 when it was relocated already.
uint32_t relocate(GuestContext& c, uint32_t block, uint32_t ret_addr) {
    const uint32_t saved_edx = c.edx;
    c.edx = block;
    call(c, frame_loop_tasks_maths::RelocateResource, ret_addr);
    c.edx = saved_edx;
    return c.eax;
}

void scale_sphere(uint32_t at, float q) {
    for (uint32_t i = 0; i < 4; ++i) stf(at + 4 * i, sse::mulss(ldf(at + 4 * i), q));
}

}  // namespace

GUEST_FUNCTION(PrepareModelResource) {
    constexpr uint32_t r = kPrepareModelResourceAddress;
    const uint32_t model = c.esi;
    if (relocate(c, model, r) == 0) {
        const uint32_t sections = block_count(model);
        for (uint32_t s = 0; s < sections; ++s) {
            const uint8_t setup = model_setup_byte(model, s);
            const uint32_t section = block_entry(model, s);
            if (setup == kSetupRelocate && section != 0) relocate(c, section, r);
            if (setup == 0) continue;
            if (const uint32_t handler = ld32(kSectionHandlerTable + 4 * s); handler != 0) {
                push32(c, section);
                push32(c, model);
                call_dispatch(c, handler, r);
                c.esp += 8;  // the arguments
            }
        }
    }
    c.eax = static_cast<uint32_t>(model_part_count(model));
    ret(c);
}

GUEST_FUNCTION(HandleMeshSection) { return tail_jump(c, c.seh_ebp, BindModelResources); }

GUEST_FUNCTION(HandlePartScaleSection) {
    const uint32_t saved_ebx = c.ebx, saved_edi = c.edi;
    c.ebx = arg32(c, 1);
    c.edi = arg32(c, 2);
    call(c, ScalePartBoundsFromSection, kHandlePartScaleSectionAddress);
    c.ebx = saved_ebx;
    c.edi = saved_edi;
    ret(c);
}

GUEST_FUNCTION(HandleExtraDataSection) {
    const uint32_t model = arg32(c, 1);
    const uint32_t extra = model_section(model, kSectionExtraData);
    for (uint32_t j : kExtraRelocated) {
        if (extra == 0 || block_count(extra) <= j) continue;
        if (const uint32_t sub = block_entry(extra, j); sub != 0) relocate(c, sub, kHandleExtraDataSectionAddress);
    }
    ret(c);
}

GUEST_FUNCTION(HandlePartFlagSection) {
    const uint32_t saved_edi = c.edi;
    c.edi = arg32(c, 1);
    push32(c, arg32(c, 2));
    call_dispatch(c, kMarkFlaggedModelPartsAddress, kHandlePartFlagSectionAddress);
    c.esp += 4;  // the argument
    c.edi = saved_edi;
    ret(c);
}

GUEST_FUNCTION(ScalePartBoundsFromSection) {
    constexpr uint32_t r = kScalePartBoundsFromSectionAddress;
    const uint32_t model = c.ebx;
    const uint32_t source = c.edi;
    for (uint32_t i = 0; i < block_count(source); ++i) {
        const uint32_t e = block_entry(source, i);
        if (e == 0) continue;
        st8(model_part(model, i) + kPartFlag, 1);
        relocate(c, e, r);
        float m = ldf(kUnitConstant);
        for (uint32_t n = 0; n < block_count(e); ++n) {
            const uint32_t s = block_entry(e, n);
            for (uint32_t word : kBoundsEntryWords) st32(s + word, ld32(s + word) + s);
            const float v = ldf(s + kBoundsEntryScale);
            if (!(m > v)) m = v;
        }
        c.eax = model;
        push32(c, std::bit_cast<uint32_t>(m));
        push32(c, i);
        call(c, ScaleModelPartBounds, r);
        c.esp += 8;  // the arguments
    }
    ret(c);
}

GUEST_FUNCTION(ScaleModelPartBounds) {
    const uint32_t part = model_part(c.eax, arg32(c, 1));
    const float scale = argf(c, 2);
    if (ld8(part + kPartNoDefaultScale) == 0 && ldf(part + kPartScale) == 0.0f) st32(part + kPartScale, ld32(kUnitConstant));
    if (scale == 0.0f && ldf(part + kPartRadius) < 0.0f) return ret(c);
    const uint32_t meshes = ld32(part + kPartMeshCount);
    if (!(scale > 0.0f)) {
        const float sign = ldf(kNegativeUnitConstant);
        stf(part + kPartRadius, sse::mulss(ldf(part + kPartRadius), sign));
        for (uint32_t j = 0; j < meshes; ++j) stf(mesh_slot(part, j) + kMeshSlotRadius, sse::mulss(ldf(mesh_slot(part, j) + kMeshSlotRadius), sign));
        return ret(c);
    }
    const float q = sse::divss(scale, ldf(part + kPartScale));
    stf(part + kPartScale, q);
    scale_sphere(part + kPartSphere, q);
    for (uint32_t j = 0; j < meshes; ++j) scale_sphere(mesh_slot(part, j) + kMeshSlotSphere, q);
    ret(c);
}

}  // namespace game::render_utilities
