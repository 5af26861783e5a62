// Stencil presets.
#include "game/render_utilities/stencil_presets.h"

#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/model_draw_callbacks.h"

namespace game::render_utilities {
using namespace guest;
using namespace xdk_direct3d;

namespace {

// Render-state indices and the push-buffer method words of the simple ones.
constexpr uint32_t kColorWriteEnable = 67;
constexpr uint32_t kStencilZFail = 68;
constexpr uint32_t kStencilPass = 69;
constexpr uint32_t kStencilFunc = 70;
constexpr uint32_t kStencilMask = 72;
constexpr uint32_t kStencilWriteMask = 73;
constexpr uint32_t kStencilFail = 145;
constexpr uint32_t kTextureFactor = 148;
constexpr uint32_t kColorWriteEnableMethod = 0x40358;
constexpr uint32_t kStencilZFailMethod = 0x40374;
constexpr uint32_t kStencilPassMethod = 0x40378;
constexpr uint32_t kStencilFuncMethod = 0x40364;
constexpr uint32_t kStencilMaskMethod = 0x4036c;
constexpr uint32_t kStencilWriteMaskMethod = 0x40360;

// Comparison functions and stencil operations (the library's values).
constexpr uint32_t kCompareLessEqual = 0x203;
constexpr uint32_t kCompareEqual = 0x202;
constexpr uint32_t kCompareAlways = 0x207;
constexpr uint32_t kStencilKeep = 0x1e00;
constexpr uint32_t kStencilReplace = 0x1e01;
constexpr uint32_t kStencilInvert = 0x150a;
constexpr uint32_t kStencilZero = 0;
constexpr uint32_t kAllColourChannels = 0x01010101;

void stencil_func(GuestContext& c, uint32_t v, uint32_t r) { set_simple_state(c, kStencilFunc, kStencilFuncMethod, v, r); }
void stencil_pass(GuestContext& c, uint32_t v, uint32_t r) { set_simple_state(c, kStencilPass, kStencilPassMethod, v, r); }
void stencil_zfail(GuestContext& c, uint32_t v, uint32_t r) { set_simple_state(c, kStencilZFail, kStencilZFailMethod, v, r); }
void colour_writes(GuestContext& c, uint32_t v, uint32_t r) {
    set_simple_state(c, kColorWriteEnable, kColorWriteEnableMethod, v, r);
}
void stencil_fail(GuestContext& c, uint32_t v, uint32_t r) {
    set_named_state(c, kStencilFail, kD3DDevice_SetRenderState_StencilFailAddress, v, r);
}
void stencil_masks(GuestContext& c, uint32_t v, uint32_t r) {
    set_simple_state(c, kStencilMask, kStencilMaskMethod, v, r);
    set_simple_state(c, kStencilWriteMask, kStencilWriteMaskMethod, v, r);
}

// The presets keep the three scratch registers for their callers.
template <typename Body>
void keeping_scratch(GuestContext& c, Body body) {
    push32(c, c.eax);
    push32(c, c.ecx);
    push32(c, c.edx);
    body();
    c.edx = pop32(c);
    c.ecx = pop32(c);
    c.eax = pop32(c);
    ret(c);
}

// DrawModelWithMatrix with EAX = matrix and the three stack words.
void draw_model(GuestContext& c, uint32_t matrix, const uint32_t (&words)[3], uint32_t r) {
    for (int i = 2; i >= 0; --i) push32(c, words[i]);
    c.eax = matrix;
    call(c, DrawModelWithMatrix, r);
    c.esp += 12;  // the arguments
}

}  // namespace

GUEST_FUNCTION(SetStencilMasksLow) {
    keeping_scratch(c, [&c] { stencil_masks(c, 3, kSetStencilMasksLowAddress); });
}

GUEST_FUNCTION(SetStencilMasksFull) {
    keeping_scratch(c, [&c] { stencil_masks(c, 0xffffffff, kSetStencilMasksFullAddress); });
}

GUEST_FUNCTION(ResetStencilState) {
    keeping_scratch(c, [&c] {
        constexpr uint32_t r = kResetStencilStateAddress;
        stencil_func(c, kCompareAlways, r);
        stencil_pass(c, kStencilKeep, r);
        stencil_fail(c, kStencilKeep, r);
        stencil_zfail(c, kStencilKeep, r);
        colour_writes(c, kAllColourChannels, r);
        st32(kStencilResetMark, 0xffffffff);
    });
}

GUEST_FUNCTION(SetStencilReplaceState) {
    keeping_scratch(c, [&c] {
        constexpr uint32_t r = kSetStencilReplaceStateAddress;
        stencil_func(c, kCompareAlways, r);
        stencil_pass(c, kStencilReplace, r);
        stencil_fail(c, kStencilKeep, r);
        stencil_zfail(c, kStencilKeep, r);
        stencil_masks(c, 3, r);
    });
}

GUEST_FUNCTION(DrawModelStencilTwoPass) {
    constexpr uint32_t r = kDrawModelStencilTwoPassAddress;
    const uint32_t alpha = c.eax;
    const uint32_t matrix = arg32(c, 1);
    const uint32_t words[3] = {arg32(c, 2), arg32(c, 3), arg32(c, 4)};
    keeping_scratch(c, [&] {
        set_named_state(c, kTextureFactor, kD3DDevice_SetRenderState_TextureFactorAddress, alpha << 24, r);
        stencil_func(c, kCompareLessEqual, r);
        stencil_pass(c, kStencilInvert, r);
        colour_writes(c, 0, r);
        draw_model(c, matrix, words, r);
        stencil_func(c, kCompareEqual, r);
        stencil_pass(c, kStencilZero, r);
        colour_writes(c, kAllColourChannels, r);
        draw_model(c, matrix, words, r);
    });
}

}  // namespace game::render_utilities
