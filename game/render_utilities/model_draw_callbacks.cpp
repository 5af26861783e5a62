// Model draw callbacks.
#include "game/render_utilities/model_draw_callbacks.h"

#include "game/frame_loop_tasks_maths/task_scheduler.h"
#include "game/render_utilities/model_access.h"
#include "game/render_utilities/model_mesh_draw.h"
#include "game/render_utilities/render_groups.h"
#include "guest/translated.h"

namespace game::render_utilities {
using namespace guest;

namespace {

constexpr int32_t kWholePartKey = -1;

// The frame draws on its last task pass only.
bool drawing_pass() {
    const int32_t passes = lds32(frame_loop_tasks_maths::kTaskPassesThisFrame);
    const int32_t pass = lds32(frame_loop_tasks_maths::kTaskPassIndex);
    return !(passes >= 2 && pass < passes && pass != passes - 1);
}

void run_state_commands(GuestContext& c, uint32_t first, uint32_t ret_addr) {
    c.eax = first;
    call(c, RunStateCommands, ret_addr);
}

void set_world(GuestContext& c, uint32_t matrix, uint32_t ret_addr) {
    c.eax = matrix;
    call(c, SetWorldMatrixDirect, ret_addr);
}

// The groups of one draw: the whole-part group, the last command of its
// state list (which each mesh's state list is hung behind for its draw) and
// the cursor over the mesh groups.
struct Groups {
    uint32_t whole = 0;
    uint32_t last = 0;
    uint32_t cursor = 0;
};

Groups begin_groups(GuestContext& c, uint32_t first, uint32_t ret_addr) {
    Groups g;
    g.cursor = first;
    if (first != 0 && lds32(first + kRenderGroupKey) == kWholePartKey) {
        g.whole = first;
        run_state_commands(c, ld32(first + kRenderGroupBefore), ret_addr);
        for (uint32_t k = ld32(first + kRenderGroupState); k != 0; k = ld32(k + kRenderCommandNext)) g.last = k;
        g.cursor = ld32(first + kRenderGroupNext);
    }
    return g;
}

void end_groups(GuestContext& c, const Groups& g, uint32_t ret_addr) {
    if (g.whole != 0) run_state_commands(c, ld32(g.whole + kRenderGroupAfter), ret_addr);
    if (g.last != 0) st32(g.last + kRenderCommandNext, 0);
}

// The triple of a mesh whose group is `group` (0 for none).
void fill_triple(const Groups& g, uint32_t group, uint32_t triple) {
    uint32_t before = 0, state = 0, after = 0;
    if (group != 0) {
        before = ld32(group + kRenderGroupBefore);
        after = ld32(group + kRenderGroupAfter);
        if (g.last == 0) {
            state = ld32(group + kRenderGroupState);
        } else {
            st32(g.last + kRenderCommandNext, ld32(group + kRenderGroupState));
            state = ld32(g.whole + kRenderGroupState);
        }
    } else if (g.last != 0) {
        // Mended: a mesh without a group of its own also ran the previous mesh's state list -> the whole-part list alone
        st32(g.last + kRenderCommandNext, 0);
        state = ld32(g.whole + kRenderGroupState);
    }
    st32(triple + kTripleBefore, before);
    st32(triple + kTripleState, state);
    st32(triple + kTripleAfter, after);
}

// The cursor's group when it is keyed with the mesh index; the cursor moves
// past it.
uint32_t take_group(Groups& g, int32_t mesh_index) {
    const uint32_t h = g.cursor;
    if (h == 0 || lds32(h + kRenderGroupKey) != mesh_index) return 0;
    g.cursor = ld32(h + kRenderGroupNext);
    return h;
}

void draw_mesh(GuestContext& c, uint32_t mesh, uint32_t triple, uint32_t opacity_bits, uint32_t ret_addr) {
    push32(c, opacity_bits);
    push32(c, triple);
    push32(c, mesh);
    call(c, DrawModelMesh, ret_addr);
    c.esp += 12;  // the arguments
}

// The part's meshes in order, each drawn when `wanted` says so.
template <typename Wanted>
void draw_meshes(GuestContext& c, uint32_t matrix, uint32_t part, uint32_t first, uint32_t opacity_bits, uint32_t ret_addr,
                 Wanted wanted) {
    set_world(c, matrix, ret_addr);
    Groups g = begin_groups(c, first, ret_addr);
    c.esp -= kTripleSize;
    const uint32_t triple = c.esp;
    const int32_t meshes = lds32(part + kPartMeshCount);
    for (int32_t j = 0; j < meshes; ++j) {
        const uint32_t slot = mesh_slot(part, static_cast<uint32_t>(j));
        const uint32_t group = take_group(g, j);
        if (!wanted(slot)) continue;
        fill_triple(g, group, triple);
        draw_mesh(c, ld32(slot + kMeshSlotMesh), triple, opacity_bits, ret_addr);
    }
    c.esp += kTripleSize;
    end_groups(c, g, ret_addr);
}

}  // namespace

GUEST_FUNCTION(DrawModelWithMatrix) {
    const uint32_t matrix = c.eax;
    const uint32_t part = arg32(c, 1);
    const uint32_t first = arg32(c, 2);
    const uint32_t opacity = arg32(c, 3);
    if (!drawing_pass()) return ret(c);
    draw_meshes(c, matrix, part, first, opacity, kDrawModelWithMatrixAddress, [](uint32_t) { return true; });
    ret(c);
}

GUEST_FUNCTION(DrawModelMeshGroup) {
    const uint32_t matrix = c.eax;
    const uint32_t part = arg32(c, 1);
    const uint32_t first = arg32(c, 2);
    const uint8_t pass_group = static_cast<uint8_t>(arg32(c, 3));
    const uint32_t opacity = arg32(c, 4);
    if (!drawing_pass()) return ret(c);
    draw_meshes(c, matrix, part, first, opacity, kDrawModelMeshGroupAddress,
                [pass_group](uint32_t slot) { return ld8(slot + kMeshSlotPassGroup) == pass_group; });
    ret(c);
}

GUEST_FUNCTION(DrawPartMeshWithMatrix) {
    constexpr uint32_t r = kDrawPartMeshWithMatrixAddress;
    const uint32_t matrix = c.eax;
    const uint32_t part = c.ecx;
    const uint32_t first = arg32(c, 1);
    const int32_t k = static_cast<int32_t>(arg32(c, 2));
    const uint32_t opacity = arg32(c, 3);
    const uint32_t slot = mesh_slot(part, static_cast<uint32_t>(k));
    if (!drawing_pass()) return ret(c);
    Groups g = begin_groups(c, first, r);
    set_world(c, matrix, r);
    while (g.cursor != 0 && lds32(g.cursor + kRenderGroupKey) < k) g.cursor = ld32(g.cursor + kRenderGroupNext);
    const uint32_t group = take_group(g, k);
    c.esp -= kTripleSize;
    const uint32_t triple = c.esp;
    fill_triple(g, group, triple);
    draw_mesh(c, ld32(slot + kMeshSlotMesh), triple, opacity, r);
    c.esp += kTripleSize;
    end_groups(c, g, r);
    ret(c);
}

}  // namespace game::render_utilities
