// Render groups and commands.
#include "game/render_utilities/render_groups.h"

#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/vertex_shader_cache.h"

namespace game::render_utilities {
using namespace guest;
using namespace xdk_direct3d;

namespace {

constexpr int32_t kLastGroupIndex = static_cast<int32_t>(kRenderGroupPoolCount) - 1;
constexpr int32_t kLastCommandIndex = static_cast<int32_t>(kRenderCommandPoolCount) - 1;
constexpr uint32_t kNormalizeNormalsState = 142;
constexpr uint32_t kWholeNodeKey = 0xffffffff;
constexpr uint32_t kMaterialColourFloats = 16;
constexpr uint32_t kMaterialPower = 64;

uint32_t command(uint32_t index) { return kRenderCommandPool + kRenderCommandSize * index; }

// Fills a command and pushes it on the front of the list whose head is at
// `list`.
void push_command(uint32_t cmd, uint8_t target, uint8_t kind, uint32_t a, uint32_t b, uint32_t list) {
    st8(cmd + kRenderCommandTarget, target);
    st8(cmd + kRenderCommandKind, kind);
    st32(cmd + kRenderCommandA, a);
    st32(cmd + kRenderCommandB, b);
    st32(cmd + kRenderCommandNext, ld32(list));
    st32(list, cmd);
}

// GetRenderGroup on the owner's list: EDI = key for the call, kept for the
// caller.
uint32_t owner_group(GuestContext& c, uint32_t owner, uint32_t key, uint32_t ret_addr) {
    const uint32_t saved_edi = c.edi;
    c.edi = key;
    push32(c, owner + kOwnerRenderGroups);
    call(c, GetRenderGroup, ret_addr);
    c.esp += 4;  // the argument
    c.edi = saved_edi;
    return c.eax;
}

uint32_t alloc_commands(GuestContext& c, uint32_t n, uint32_t ret_addr) {
    c.edx = n;
    call(c, AllocRenderCommands, ret_addr);
    return c.eax;
}

}  // namespace

GUEST_FUNCTION(GetRenderGroup) {
    const int32_t key = static_cast<int32_t>(c.edi);
    const uint32_t head = arg32(c, 1);
    uint32_t previous = 0;
    uint32_t group = ld32(head);
    while (group != 0) {
        const int32_t k = lds32(group + kRenderGroupKey);
        if (k == key) {
            c.eax = group;
            return ret(c);
        }
        if (k > key) break;
        previous = group;
        group = ld32(group + kRenderGroupNext);
    }
    const uint32_t index = ld32(kRenderGroupCount);
    st32(kRenderGroupCount, index + 1);
    if (static_cast<int32_t>(index + 1) > kLastGroupIndex) {
        c.eax = 0;
        return ret(c);
    }
    const uint32_t added = kRenderGroupPool + kRenderGroupSize * index;
    st32(added + kRenderGroupNext, group);
    st32(previous != 0 ? previous + kRenderGroupNext : head, added);
    st32(added + kRenderGroupKey, static_cast<uint32_t>(key));
    st32(added + kRenderGroupBefore, 0);
    st32(added + kRenderGroupState, 0);
    st32(added + kRenderGroupAfter, 0);
    c.eax = added;
    ret(c);
}

GUEST_FUNCTION(AllocRenderCommands) {
    const uint32_t n = c.edx;
    const uint32_t first = ld32(kRenderCommandCount);
    const uint32_t count = first + n;
    st32(kRenderCommandCount, count);
    c.ecx = count;
    if (static_cast<int32_t>(count) > kLastCommandIndex) {
        c.eax = 0;
        return ret(c);
    }
    // A count that went down (n read as negative) clears nothing outside the pool.
    for (uint32_t i = 0; i < n && first + i < kRenderCommandPoolCount; ++i) st32(command(first + i) + kRenderCommandNext, 0);
    c.eax = command(first);
    ret(c);
}

GUEST_FUNCTION(AddGroupStateToggle) {
    constexpr uint32_t r = kAddGroupStateToggleAddress;
    const uint32_t group = owner_group(c, c.eax, kWholeNodeKey, r);
    if (group == 0) return ret(c);  // EAX = 0
    const uint32_t on = alloc_commands(c, 1, r);
    const uint32_t off = alloc_commands(c, 1, r);
    if (on == 0 || off == 0) {
        c.eax = 0;
        return ret(c);
    }
    push_command(on, kCommandTargetDevice, kCommandKindRenderState, kNormalizeNormalsState, 1, group + kRenderGroupBefore);
    push_command(off, kCommandTargetDevice, kCommandKindRenderState, kNormalizeNormalsState, 0, group + kRenderGroupAfter);
    c.eax = 1;
    ret(c);
}

GUEST_FUNCTION(AddNodeStateCommands) {
    constexpr uint32_t r = kAddNodeStateCommandsAddress;
    const uint32_t owner = c.eax;
    const uint32_t entry = c.ecx;
    uint32_t words[6];
    for (uint32_t i = 0; i < 6; ++i) words[i] = arg32(c, i + 1);
    const uint32_t before = words[0], before_arg = words[1];
    const uint32_t state = words[2], state_arg = words[3];
    const uint32_t after = words[4], after_arg = words[5];
    c.eax = 0xffffffff;
    if (owner == 0 || entry == 0) return ret(c);
    const uint32_t group = owner_group(c, owner, c.edi, r);
    if (group == 0) {
        c.eax = 0xffffffff;
        return ret(c);
    }
    const uint32_t vertex_shader = ld32(entry + kVertexShaderEntryHandle);
    const uint32_t pixel_shader = ld32(entry + kVertexShaderEntryPixelShader);
    const uint32_t n = (vertex_shader != 0) + (pixel_shader != 0) + (before != 0) + (state != 0) + (after != 0);
    uint32_t cmd = alloc_commands(c, n, r);
    if (cmd == 0) {
        c.eax = 0xffffffff;
        return ret(c);
    }
    const auto add = [&cmd](uint8_t target, uint8_t kind, uint32_t a, uint32_t b, uint32_t list) {
        push_command(cmd, target, kind, a, b, list);
        cmd += kRenderCommandSize;
    };
    // B of the shader commands is not written: the device runner reads only A.
    const auto add_shader = [&cmd](uint8_t kind, uint32_t a, uint32_t list) {
        st8(cmd + kRenderCommandTarget, kCommandTargetDevice);
        st8(cmd + kRenderCommandKind, kind);
        st32(cmd + kRenderCommandA, a);
        st32(cmd + kRenderCommandNext, ld32(list));
        st32(list, cmd);
        cmd += kRenderCommandSize;
    };
    if (vertex_shader != 0) add_shader(kCommandKindVertexShader, vertex_shader, group + kRenderGroupState);
    if (pixel_shader != 0) add_shader(kCommandKindPixelShader, pixel_shader, group + kRenderGroupState);
    if (before != 0) add(kCommandTargetDevice, kCommandKindCall, before, before_arg, group + kRenderGroupBefore);
    if (state != 0) add(kCommandTargetCall, kCommandKindCallWithContext, state, state_arg, group + kRenderGroupState);
    if (after != 0) add(kCommandTargetDevice, kCommandKindCall, after, after_arg, group + kRenderGroupAfter);
    c.eax = 0;
    ret(c);
}

GUEST_FUNCTION(SetMaterialCached) {
    const uint32_t material = c.ebx;
    bool same = ldf(material + kMaterialPower) == ldf(shadow::kMaterial + kMaterialPower);
    for (uint32_t i = 0; same && i < kMaterialColourFloats; ++i) {
        same = ldf(material + 4 * i) == ldf(shadow::kMaterial + 4 * i);
    }
    if (!same) {
        move(shadow::kMaterial, material, shadow::kMaterialBytes);
        move(ld32(kD3dDevice) + kD3dDeviceMaterial, material, shadow::kMaterialBytes);
        st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | kD3dDirtyMaterial);
    }
    c.eax = 0;
    ret(c);
}

}  // namespace game::render_utilities
