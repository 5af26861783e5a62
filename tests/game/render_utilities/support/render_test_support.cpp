#include "support/render_test_support.h"

#include <numbers>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/registration.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/render_constants.h"
#include "game/unwritten.h"
#include "guest/memory.h"

namespace render_test {

using namespace testing_support;
using namespace game::xdk_direct3d;

uint32_t simple_method(uint32_t index) { return 0x40000 | (0x300 + 4 * index); }
uint32_t deferred_bits(uint32_t index) { return 1u << (index % 24); }
uint32_t texture_bits(uint32_t state) { return 1u << (8 + state % 16); }

void plant_render_constants() {
    for (uint32_t i = 0; i <= 91; ++i) plant_u32(kD3dSimpleStateMethods + 4 * i, simple_method(i));
    for (uint32_t i = 92; i <= 135; ++i) plant_u32(kD3dDeferredStateBits + 4 * i, deferred_bits(i));
    for (uint32_t s = 12; s <= 21; ++s) plant_u32(kD3dTextureStateBits + 4 * s, texture_bits(s));
    plant_u32(kD3dDevice, kDevice);
    plant_u32(kD3dDirtyFlags, kDirtyBefore);
    plant_f32(game::frame_loop_tasks_maths::kUnitConstant, 1.0f);
    plant_f32(game::frame_loop_tasks_maths::kRadiansPerAngleUnitConstant,
              static_cast<float>(2.0 * std::numbers::pi / 65536.0));
    plant_f32(game::frame_loop_tasks_maths::kBumpLuminanceConstant, 4.0f);
    plant_f32(game::render_utilities::kColourChannelScale, 100.0f);
    plant_f32(game::render_utilities::kLightSpecularFactor, 0.5f);
    plant_u32(game::render_utilities::kLightTypeWords + 0, 3);
    plant_u32(game::render_utilities::kLightTypeWords + 4, 1);
    plant_u32(game::render_utilities::kLightTypeWords + 8, 2);
    plant_f32(game::render_utilities::kParameterStepRate, 0.25f);
    plant_f64(game::render_utilities::kFogEndFactor, 0.01);
    plant_f32(game::render_utilities::kFogDefaultEnd, 1000.0f);
    plant_f32(game::render_utilities::kFogInitialStart, 10.0f);
    plant_f32(game::render_utilities::kFogInitialEnd, 500.0f);
}

RenderFixture::RenderFixture()
    : fakes(library_rows(game::render_utilities::register_functions)), d3d(fakes) {
    plant_render_constants();
}

}  // namespace render_test
