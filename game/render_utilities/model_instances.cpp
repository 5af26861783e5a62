// The model instance table.
#include "game/render_utilities/model_instances.h"

#include "game/render_utilities/model_access.h"
#include "game/render_utilities/model_node_access.h"
#include "game/render_utilities/model_nodes.h"
#include "game/render_utilities/model_prepare.h"
#include "guest/translated.h"

namespace game::render_utilities {
using namespace guest;

GUEST_FUNCTION(OpenModelInstance) {
    constexpr uint32_t r = kOpenModelInstanceAddress;
    const uint32_t model = c.eax;
    const uint32_t flag = arg32(c, 1);
    uint32_t record = kModelInstanceTable;
    while (lds32(record + kInstanceStatus) == kInstanceTaken) record += kModelInstanceSize;
    c.eax = 0;
    if (lds32(record + kInstanceStatus) > 0) return ret(c);
    st32(record + kInstanceStatus, ld32(record + kInstanceStatus) + kInstanceTaken);
    st32(record + kInstanceModel, model);
    const uint32_t saved_ebx = c.ebx, saved_esi = c.esi;
    c.esi = model;
    call(c, PrepareModelResource, r);
    c.esi = saved_esi;
    if (static_cast<int32_t>(c.eax) < 0) {
        c.eax = 0;
        return ret(c);
    }
    c.eax = flag;
    c.ecx = model;
    c.ebx = record + kInstanceOwner;
    call(c, BuildInstanceNodes, r);
    c.ebx = saved_ebx;
    c.eax = c.eax != 0 ? record : 0;
    ret(c);
}

GUEST_FUNCTION(BuildInstanceNodes) {
    const uint32_t flag = c.eax;
    const uint32_t model = c.ecx;
    const uint32_t owner = c.ebx;
    if (flag != 0) {
        uint32_t link = owner + kOwnerNodes;
        for (uint32_t k = 0; static_cast<int32_t>(k) < model_part_count(model); ++k) {
            const uint32_t node = take_free_record();
            if (node == 0) {
                st32(link, 0);
                c.eax = 0;
                return ret(c);
            }
            st8(node + kNodeInUse, 1);
            st8(node + kNodeTaken, 1);
            st32(node + kNodePartIndex, k);
            st32(node + kNodeNextSamePart, 0);
            st32(node + kNodeNext, 0);
            st32(link, node);
            const uint32_t saved_esi = c.esi, saved_edi = c.edi;
            c.esi = node;
            c.eax = owner;
            c.edi = model;
            call(c, InitModelNode, kBuildInstanceNodesAddress);
            c.esi = saved_esi;
            c.edi = saved_edi;
            link = node + kNodeNext;
        }
    }
    st32(owner + 0, 1);
    st32(owner + 4, 0);
    c.eax = 1;
    ret(c);
}

GUEST_FUNCTION(CloseAllModelInstances) {
    constexpr uint32_t r = kCloseAllModelInstancesAddress;
    for (uint32_t record = kModelInstanceTable;; record += kModelInstanceSize) {
        int32_t status = lds32(record + kInstanceStatus);
        if (status > 0) {
            status -= kInstanceTaken;
            st32(record + kInstanceStatus, static_cast<uint32_t>(status));
        }
        if (const uint32_t used = ld32(kMaterialAnimationUsed); used != 0) {
            uint32_t entry = ld32(kMaterialAnimationTable);
            for (uint32_t seen = 0; seen < used; entry += kMaterialAnimationSize) {
                if (ld8(entry) == 0) continue;
                ++seen;
                if (ld32(entry + kMaterialAnimationOwner) == record) {
                    st8(entry, 0);
                    st32(kMaterialAnimationUsed, ld32(kMaterialAnimationUsed) - 1);
                }
            }
        }
        c.eax = ld32(record + kInstanceNodes);
        call(c, FreeModelNodeLists, r);
        st32(record + kInstanceNodes, 0);
        st32(record + kInstanceReady, 0);
        if (status & 1) break;
    }
    ret(c);
}

GUEST_FUNCTION(ForEachInstanceMesh) {
    const uint32_t context = c.eax;
    const uint32_t instance = arg32(c, 1);
    const uint32_t callback = arg32(c, 2);
    const uint32_t saved_esi = c.esi, saved_edi = c.edi;
    for (uint32_t k = 0; static_cast<int32_t>(k) < model_part_count(ld32(instance + kInstanceModel)); ++k) {
        c.eax = instance;
        c.ecx = k;
        c.edi = callback;
        c.esi = context;
        call(c, ForEachPartMesh, kForEachInstanceMeshAddress);
    }
    c.esi = saved_esi;
    c.edi = saved_edi;
    ret(c);
}

GUEST_FUNCTION(ForEachPartMesh) {
    const uint32_t instance = c.eax;
    const uint32_t k = c.ecx;
    const uint32_t callback = c.edi;
    const uint32_t context = c.esi;
    const uint32_t part = model_part(ld32(instance + kInstanceModel), k);
    c.esp -= kCursorSize;
    const uint32_t cursor = c.esp;
    st32(cursor + kCursorInstance, instance);
    st32(cursor + kCursorPart, part);
    st32(cursor + kCursorSlot, part + kPartMeshSlots);
    st32(cursor + kCursorPartIndex, k);
    st32(cursor + kCursorMeshIndex, 0);
    if (lds32(part + kPartMeshCount) >= 1) {
        do {
            push32(c, context);
            push32(c, cursor);
            call_dispatch(c, callback, kForEachPartMeshAddress);
            c.esp += 8;  // the arguments
            if (c.eax == 0) break;
            st32(cursor + kCursorSlot, ld32(cursor + kCursorSlot) + kMeshSlotSize);
            st32(cursor + kCursorMeshIndex, ld32(cursor + kCursorMeshIndex) + 1);
        } while (lds32(cursor + kCursorMeshIndex) < lds32(ld32(cursor + kCursorPart) + kPartMeshCount));
    }
    c.esp += kCursorSize;
    c.edi = callback;
    c.esi = context;
    ret(c);
}

}  // namespace game::render_utilities
