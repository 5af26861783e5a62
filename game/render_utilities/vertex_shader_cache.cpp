// The vertex-shader cache.
#include "game/render_utilities/vertex_shader_cache.h"

#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/unwritten.h"
#include "guest/translated.h"

namespace game::render_utilities {
using namespace guest;
using frame_loop_tasks_maths::call_stdcall;

namespace {

uint32_t entry_at(uint32_t index) { return kVertexShaderCache + kVertexShaderEntrySize * index; }

// Attributed memory of the system library (stack: size or address,
// attributes; released by the routine).
uint32_t alloc_attributed(GuestContext& c, uint32_t size, uint32_t ret_addr) {
    push32(c, kShaderMemoryAttributes);
    push32(c, size);
    call_stdcall(c, xdk_system::kAllocAttributedMemoryAddress, ret_addr, 8);
    return c.eax;
}

void free_attributed(GuestContext& c, uint32_t block, uint32_t ret_addr) {
    push32(c, kShaderMemoryAttributes);
    push32(c, block);
    call_stdcall(c, xdk_system::kFreeAttributedMemoryAddress, ret_addr, 8);
}

}  // namespace

GUEST_FUNCTION(AcquireVertexShader) {
    constexpr uint32_t r = kAcquireVertexShaderAddress;
    const uint32_t definition = c.eax;
    const uint32_t declaration = c.edx;
    const uint32_t microcode = arg32(c, 1);
    for (uint32_t i = 0; i < kVertexShaderCacheCount; ++i) {
        const uint32_t e = entry_at(i);
        if (lds32(e + kVertexShaderEntryRefs) > 0 && ld32(e + kVertexShaderEntryDeclaration) == declaration &&
            ld32(e + kVertexShaderEntryMicrocode) == microcode && ld32(e + kVertexShaderEntryDefinition) == definition) {
            st32(e + kVertexShaderEntryRefs, ld32(e + kVertexShaderEntryRefs) + 1);
            c.eax = e;
            return ret(c);
        }
    }
    uint32_t e = 0;
    for (uint32_t i = 0; i < kVertexShaderCacheCount && e == 0; ++i) {
        if (ld32(entry_at(i) + kVertexShaderEntryRefs) == 0) e = entry_at(i);
    }
    if (e == 0) {
        c.eax = 0;
        return ret(c);
    }
    st32(e + kVertexShaderEntryRefs, 1);
    st32(e + kVertexShaderEntryDeclaration, declaration);
    st32(e + kVertexShaderEntryMicrocode, microcode);
    st32(e + kVertexShaderEntryHandle, 0);
    st32(e + kVertexShaderEntryDefinition, definition);
    st32(e + kVertexShaderEntryPixelShader, 0);
    if (declaration != 0 && microcode != 0) {
        push32(c, 0);  // usage
        push32(c, e + kVertexShaderEntryHandle);
        push32(c, microcode);
        push32(c, declaration);
        call_stdcall(c, xdk_direct3d::kD3DDevice_CreateVertexShaderAddress, r, 16);
        if (c.eax != 0) st32(e + kVertexShaderEntryHandle, 0);
    }
    if (definition != 0) {
        const uint32_t object = alloc_attributed(c, kPixelShaderObjectSize, r);
        if (object != 0) {
            st32(object + kPixelShaderRefs, 1);
            st32(object + kPixelShaderOwned, 1);
            st32(object + kPixelShaderDefinitionPointer, object + kPixelShaderDefinition);
            move(object + kPixelShaderDefinition, definition, kPixelShaderDefinitionSize);
            st32(e + kVertexShaderEntryPixelShader, object);
        }
    }
    c.eax = e;
    ret(c);
}

GUEST_FUNCTION(ReleaseResourceRef) {
    constexpr uint32_t r = kReleaseResourceRefAddress;
    const uint32_t e = c.eax;
    if (e == 0 || lds32(e + kVertexShaderEntryRefs) < 1) {
        c.eax = 0xffffffff;
        return ret(c);
    }
    const int32_t refs = lds32(e + kVertexShaderEntryRefs) - 1;
    st32(e + kVertexShaderEntryRefs, static_cast<uint32_t>(refs));
    if (refs == 0) {
        const uint32_t handle = ld32(e + kVertexShaderEntryHandle);
        if (handle != 0) {
            const uint32_t object = handle - 1;
            const uint32_t count = ld32(object) - 1;
            st32(object, count);
            if (count == 0) free_attributed(c, object, r);
        }
        const uint32_t pixel_shader = ld32(e + kVertexShaderEntryPixelShader);
        if (pixel_shader != 0) {
            const uint32_t count = ld32(pixel_shader + kPixelShaderRefs) - 1;
            st32(pixel_shader + kPixelShaderRefs, count);
            if (count == 0 && ld32(pixel_shader + kPixelShaderOwned) != 0) free_attributed(c, pixel_shader, r);
        }
    }
    c.eax = 0;
    ret(c);
}

}  // namespace game::render_utilities
