// The movie frame quad and the quad shader set.
#include "game/frame_loop_tasks_maths/movie_quad.h"

#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/render_utilities/vertex_shader_cache.h"
#include "game/unwritten.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

namespace {

// The quad's vertex declaration: stream 0; register 0 three floats, register
// 3 a packed colour, register 7 two floats; end.
constexpr uint32_t kQuadDeclaration[] = {0x20000000, 0x40320000, 0x40400003, 0x40220007, 0xffffffff};
constexpr uint32_t kDeclarationBytes = sizeof(kQuadDeclaration);

// The quad's pixel-combiner definition: the non-zero words and their byte
// offsets (stage 0's alpha and colour inputs and outputs, the final
// combiner's inputs, one combiner, the texture modes, dot mapping and input
// textures).
struct DefinitionWord {
    uint32_t offset;
    uint32_t value;
};
constexpr DefinitionWord kQuadCombiner[] = {
    {0x00, 0x18111010}, {0x20, 0x000c0c00}, {0x24, 0x00001c00}, {0x68, 0x000000c0}, {0x88, 0x08040000},
    {0xb4, 0x000000c0}, {0xd4, 0x00000001}, {0xd8, 0x00054421}, {0xdc, 0x00000440}, {0xe0, 0x00110000},
};

}  // namespace

GUEST_FUNCTION(DrawMovieQuad) {
    push32(c, c.edi);
    int32_t region = static_cast<int32_t>(ld32(kMovieRegionChoice));
    bool first;
    if (region < 0) {
        // Two locals: the setting's type and its value.
        const uint32_t esp0 = c.esp;
        c.esp -= 8;
        const uint32_t type = c.esp, value = c.esp + 4;
        st32(type, 0);
        st32(value, 0);
        push32(c, 0);  // no result length
        push32(c, 4);
        push32(c, value);
        push32(c, type);
        push32(c, kGameRegionSetting);
        call_stdcall(c, ld32(kernel_imports::kExQueryNonVolatileSettingSlot), kDrawMovieQuadAddress, 20);
        region = static_cast<int32_t>(c.eax) < 0 ? 0 : static_cast<int32_t>(ld32(value));
        c.esp = esp0;  // the locals
        first = region == static_cast<int32_t>(kFirstQuadRegion);
    } else {
        first = region == 0;
    }
    c.edi = ld32(kMovieFrameTexture);
    push32(c, first ? kFirstMovieQuad : kSecondMovieQuad);
    call_dispatch(c, screen_space_render_passes::kDrawBlendedScreenQuadAddress, kDrawMovieQuadAddress);
    c.esp += 4;  // the argument
    c.eax = 1;
    c.edi = pop32(c);
    ret(c);
}

GUEST_FUNCTION(InitQuadShaderConstants) {
    if (ld32(kQuadShaderSet) == 0) call(c, CreateQuadShaderSet, kInitQuadShaderConstantsAddress);
    const uint32_t a = ld32(kQuadConstantA), b = ld32(kUnitConstant), h = ld32(kHalfConstant);
    const uint32_t table[kQuadConstantCount] = {
        0, b, 0, 0,  //
        a, a, a, a,  //
        h, h, 0, 0,  //
        0, 0, 0, 0,  //
        0, b, b, 0,  //
        0, 0,
    };
    for (uint32_t i = 0; i < kQuadConstantCount; ++i) st32(kQuadConstants + 4 * i, table[i]);
    ret(c);
}

GUEST_FUNCTION(CreateQuadShaderSet) {
    const uint32_t esp0 = c.esp;
    c.esp -= kPixelCombinerDefinitionSize + kDeclarationBytes;
    const uint32_t definition = c.esp;
    const uint32_t declaration = c.esp + kPixelCombinerDefinitionSize;
    fill(definition, 0, kPixelCombinerDefinitionSize);
    for (const DefinitionWord& w : kQuadCombiner) st32(definition + w.offset, w.value);
    for (uint32_t i = 0; i < kDeclarationBytes / 4; ++i) st32(declaration + 4 * i, kQuadDeclaration[i]);

    c.edx = declaration;
    c.eax = definition;
    push32(c, kQuadVertexShaderProgram);
    call_dispatch(c, render_utilities::kAcquireVertexShaderAddress, kCreateQuadShaderSetAddress);
    st32(kQuadShaderSet, c.eax);
    c.esp = esp0;
    c.eax = 0;
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
