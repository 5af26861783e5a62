// Model nodes and the model-node pool.
#include "game/render_utilities/model_nodes.h"

#include "game/frame_loop_tasks_maths/game_heap.h"
#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/render_utilities/fades.h"
#include "game/render_utilities/model_access.h"
#include "game/render_utilities/model_node_access.h"
#include "game/unwritten.h"
#include "guest/translated.h"

namespace game::render_utilities {
using namespace guest;
using frame_loop_tasks_maths::kUnitConstant;

namespace {

constexpr uint32_t kPoseAlignment = 16;

uint32_t pool_record(uint32_t n) { return kModelNodePool + kModelNodeSize * n; }

// The link word of the owner's list at which part k's nodes start or would
// be inserted: the walk passes nodes whose index is below k (unsigned).
uint32_t part_link(uint32_t owner, uint32_t k) {
    uint32_t link = owner + kOwnerNodes;
    for (uint32_t node = ld32(link); node != 0 && ld32(node + kNodePartIndex) < k; node = ld32(link)) link = node + kNodeNext;
    return link;
}

uint32_t heap_alloc(GuestContext& c, uint32_t bytes, uint32_t ret_addr) {
    push32(c, ld32(kModelHeapHandle));
    c.ecx = bytes;
    c.eax = kPoseAlignment;
    call(c, frame_loop_tasks_maths::AllocHeapBlock, ret_addr);
    c.esp += 4;  // the argument
    return c.eax;
}

void heap_free(GuestContext& c, uint32_t block, uint32_t ret_addr) {
    const uint32_t saved_edi = c.edi;
    c.eax = block;
    c.edi = ld32(kModelHeapHandle);
    call(c, frame_loop_tasks_maths::FreeHeapBlock, ret_addr);
    c.edi = saved_edi;
}

void free_node(GuestContext& c, uint32_t node, uint32_t ret_addr) {
    push32(c, node);
    call(c, FreeModelNodeTree, ret_addr);
    c.esp += 4;  // the argument
}

}  // namespace

uint32_t take_free_record() {
    for (uint32_t n = kModelNodeCount; n-- > 0;) {
        if (ld8(pool_record(n) + kNodeInUse) == 0) return pool_record(n);
    }
    return 0;
}

GUEST_FUNCTION(CreateModelNode) {
    const uint32_t owner = c.eax;
    const uint32_t model = c.ecx;
    const uint32_t k = arg32(c, 1);
    c.eax = 0;
    if (k >= static_cast<uint32_t>(model_part_count(model))) return ret(c);
    const uint32_t link = part_link(owner, k);
    const uint32_t at = ld32(link);
    const uint32_t node = take_free_record();
    if (node == 0) return ret(c);
    st8(node + kNodeInUse, 1);
    st8(node + kNodeTaken, 1);
    st32(node + kNodePartIndex, k);
    st32(node + kNodeNextSamePart, 0);
    if (at != 0 && ld32(at + kNodePartIndex) == k) {
        uint32_t last = at;
        while (ld32(last + kNodeNextSamePart) != 0) last = ld32(last + kNodeNextSamePart);
        st32(last + kNodeNextSamePart, node);
        st32(node + kNodeNext, 0);
    } else {
        st32(node + kNodeNext, at);
        st32(link, node);
    }
    const uint32_t saved_esi = c.esi, saved_edi = c.edi;
    c.esi = node;
    c.eax = owner;
    c.edi = model;
    call(c, InitModelNode, kCreateModelNodeAddress);
    c.esi = saved_esi;
    c.edi = saved_edi;
    c.eax = node;
    ret(c);
}

GUEST_FUNCTION(InitModelNode) {
    constexpr uint32_t r = kInitModelNodeAddress;
    const uint32_t node = c.esi;
    const uint32_t owner = c.eax;
    const uint32_t model = c.edi;
    const uint32_t k = ld32(node + kNodePartIndex);
    const uint32_t unit = ld32(kUnitConstant);
    st32(node + kNodeOwner, owner);
    st32(node + kNodePartRecord, model_part(model, k));
    st32(node + kNodeRenderGroups, 0);
    st32(node + kNodeWord28, 0);
    st32(node + kNodeWord32, 0);
    st32(node + kNodeTranslucency, unit);
    st32(node + kNodeTranslucency + 4, unit);
    for (uint32_t i = 0; i < 3; ++i) st32(node + kNodeWord44 + 4 * i, 0);

    uint32_t tree = 0;
    if (model_setup_byte(model, kSectionNodeTrees) != 0) {
        push32(c, k);
        push32(c, model);
        call_dispatch(c, kBuildNodeTreeAddress, r);
        c.esp += 8;  // the arguments
        tree = c.eax;
    }
    st32(node + kNodeTree, tree);

    c.eax = model;
    push32(c, k);
    call_dispatch(c, kCreateNodeDynamicBuffersAddress, r);
    c.esp += 4;  // the argument
    st32(node + kNodeDynamicBuffers, c.eax);

    c.eax = model;
    push32(c, k);
    call_dispatch(c, kCreateNodeMotionsAddress, r);
    c.esp += 4;  // the argument
    st32(node + kNodeMotions, c.eax);

    uint32_t pose = 0;
    if (model_setup_byte(model, kSectionPoses) != 0) {
        c.ecx = k;
        push32(c, model);
        call(c, CreatePoseBuffer, r);
        c.esp += 4;  // the argument
        pose = c.eax;
    }
    st32(node + kNodePoseBuffer, pose);

    if (const uint32_t hook = ld32(kModelNodeCreateHook); hook != 0) {
        push32(c, model);
        push32(c, node);
        call_dispatch(c, hook, r);
        c.esp += 8;  // the arguments
        st32(node + kNodeHookResult, c.eax);
    }
    st32(node + kNodeFadeChain, 0);
    st32(node + kNodeFadeFactor, unit);
    ret(c);
}

GUEST_FUNCTION(FreeModelNode) {
    constexpr uint32_t r = kFreeModelNodeAddress;
    const uint32_t owner = c.eax;
    const uint32_t node = c.edx;
    const uint32_t k = ld32(node + kNodePartIndex);
    const uint32_t link = part_link(owner, k);
    const uint32_t first = ld32(link);
    if (first == 0 || ld32(first + kNodePartIndex) != k) return ret(c);
    if (ld32(first + kNodeNextSamePart) == 0) {
        if (first == node) {
            free_node(c, node, r);
            st32(link, ld32(node + kNodeNext));
        }
        return ret(c);
    }
    if (first == node) {
        free_node(c, node, r);
        const uint32_t next = ld32(node + kNodeNextSamePart);
        st32(next + kNodeNext, ld32(node + kNodeNext));
        st32(link, next);
        return ret(c);
    }
    uint32_t previous = first;
    for (uint32_t x = ld32(first + kNodeNextSamePart); x != 0; previous = x, x = ld32(x + kNodeNextSamePart)) {
        if (x == node) {
            free_node(c, node, r);
            st32(previous + kNodeNextSamePart, ld32(node + kNodeNextSamePart));
            break;
        }
    }
    ret(c);
}

GUEST_FUNCTION(FreeModelNodeTree) {
    constexpr uint32_t r = kFreeModelNodeTreeAddress;
    const uint32_t node = arg32(c, 1);
    const uint32_t saved_ebx = c.ebx, saved_esi = c.esi, saved_edi = c.edi;
    for (uint32_t i = 0; i < 3; ++i) st32(node + kNodeWord44 + 4 * i, 0);
    if (const uint32_t tree = ld32(node + kNodeTree); tree != 0) {
        if (const uint32_t header = ld32(tree + kNodeTreeHeader); header != 0) {
            c.eax = header;
            c.ebx = 1;
            call_dispatch(c, kFreeNodeTreeHeadersAddress, r);
        }
        c.edi = tree;
        call_dispatch(c, kFreeNodeTreeAddress, r);
    }
    if (const uint32_t buffers = ld32(node + kNodeDynamicBuffers); buffers != 0) {
        c.eax = buffers;
        push32(c, ld32(kPendingFreesArgument));
        frame_loop_tasks_maths::call_stdcall(c, kFreeDynamicBuffersAddress, r, 4);
        st32(node + kNodeDynamicBuffers, 0);
    }
    if (const uint32_t motions = ld32(node + kNodeMotions); motions != 0) {
        c.eax = motions;
        call_dispatch(c, kFreeNodeMotionsAddress, r);
        st32(node + kNodeMotions, 0);
    }
    if (const uint32_t pose = ld32(node + kNodePoseBuffer); pose != 0) {
        c.esi = pose;
        call(c, FreePoseBuffer, r);
    }
    if (const uint32_t hook = ld32(kModelNodeReleaseHook); hook != 0) {
        push32(c, node);
        call_dispatch(c, hook, r);
        c.esp += 4;  // the argument
    }
    c.eax = node + kNodeFadeFactor;
    c.edx = node + kNodeFadeChain;
    push32(c, node + kNodeFadeFactor);
    push32(c, node + kNodeFadeChain);
    call(c, BakeFadeChain, r);
    c.esp += 8;  // the arguments
    st8(node + kNodeInUse, 0);
    st32(node + kNodeRenderGroups, 0);
    c.ebx = saved_ebx;
    c.esi = saved_esi;
    c.edi = saved_edi;
    ret(c);
}

GUEST_FUNCTION(FreeModelNodeLists) {
    for (uint32_t x = c.eax; x != 0; x = ld32(x + kNodeNext)) {
        for (uint32_t y = x; y != 0; y = ld32(y + kNodeNextSamePart)) free_node(c, y, kFreeModelNodeListsAddress);
    }
    ret(c);
}

GUEST_FUNCTION(FindModelNodeByPart) {
    const uint32_t k = c.ecx;
    const uint32_t node = ld32(part_link(c.eax, k));
    c.eax = node != 0 && ld32(node + kNodePartIndex) == k ? node : 0;
    ret(c);
}

GUEST_FUNCTION(ClearModelNodePool) {
    for (uint32_t n = kModelNodeCount; n-- > 0;) fill(pool_record(n), 0, kModelNodeSize);
    ret(c);
}

GUEST_FUNCTION(CreatePoseBuffer) {
    constexpr uint32_t r = kCreatePoseBufferAddress;
    const uint32_t model = arg32(c, 1);
    const uint32_t k = c.ecx;
    c.eax = 0;
    const uint32_t parts = model_section(model, kSectionParts);
    if (parts == 0 || static_cast<int32_t>(k) >= static_cast<int32_t>(block_count(parts))) return ret(c);
    const uint32_t part = block_entry(parts, k);
    if (part == 0) return ret(c);
    const uint32_t groups = ld32(part + kPartPoseGroupCount);
    if (groups == 0) return ret(c);
    const uint32_t buffer = heap_alloc(c, kPoseBufferSize, r);
    if (buffer == 0) return ret(c);
    st8(buffer + kPoseBufferGroupCount, 0);
    st8(buffer + kPoseBufferGroupCount + 1, 0);
    st32(buffer + 8, 0);
    const uint32_t array = heap_alloc(c, groups * kPoseGroupSize, r);
    if (array == 0) {
        heap_free(c, buffer, r);
        c.eax = 0;
        return ret(c);
    }
    st32(buffer + kPoseBufferGroups, array);
    const uint32_t poses = model_section(model, kSectionPoses);
    const uint32_t sources = poses != 0 ? block_entry(poses, k) : 0;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t source =
            sources != 0 && static_cast<int32_t>(g) < static_cast<int32_t>(block_count(sources)) ? block_entry(sources, g) : 0;
        const uint32_t n = source != 0 ? ld32(source) : 0;
        uint32_t entries = 0;
        if (source != 0) {
            entries = heap_alloc(c, n * kPoseEntrySize, r);
            if (entries == 0) break;
            c.eax = n;
            c.ecx = ld32(source + 4);
            push32(c, entries);
            call(c, InitPoseEntries, r);
            c.esp += 4;  // the argument
        }
        // A group without a source in section 6 stays empty.
        const uint32_t group = array + kPoseGroupSize * g;
        st32(group + kPoseGroupEntries, entries);
        st32(group + kPoseGroupCount, n);
        st16(group + 8, 0xffff);
        st8(group + 10, 0);
        st8(group + 11, 0);
        st32(group + 12, 0);
        st32(group + kPoseGroupSource, source);
        st8(buffer + kPoseBufferGroupCount, static_cast<uint8_t>(ld8(buffer + kPoseBufferGroupCount) + 1));
    }
    c.eax = buffer;
    ret(c);
}

GUEST_FUNCTION(InitPoseEntries) {
    const int32_t n = static_cast<int32_t>(c.eax);
    const uint32_t unit = ld32(kUnitConstant);
    uint32_t source = c.ecx;
    uint32_t entry = arg32(c, 1);
    for (int32_t i = 0; i < n; ++i, source += kPoseSourceRecordSize, entry += kPoseEntrySize) {
        for (uint32_t half = 0; half < 32; half += 16) {
            for (uint32_t j = 0; j < 3; ++j) st32(entry + half + 4 * j, ld32(source + 4 * j));
            st32(entry + half + 12, unit);
        }
        for (uint32_t j = 0; j < 3; ++j) st32(entry + 32 + 4 * j, 0);
        st32(entry + 44, unit);
    }
    ret(c);
}

GUEST_FUNCTION(FreePoseBuffer) {
    constexpr uint32_t r = kFreePoseBufferAddress;
    const uint32_t buffer = c.esi;
    if (buffer == 0) return ret(c);
    const uint32_t array = ld32(buffer + kPoseBufferGroups);
    const int32_t groups = static_cast<int8_t>(ld8(buffer + kPoseBufferGroupCount));
    for (int32_t g = 0; g < groups; ++g) heap_free(c, ld32(array + kPoseGroupSize * static_cast<uint32_t>(g)), r);
    heap_free(c, array, r);
    heap_free(c, buffer, r);
    ret(c);
}

}  // namespace game::render_utilities
