// Shared set-up of the render-utility tests: the library's rows with the
// Direct3D fakes laid over them, and the game-image values the code reads.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "support/d3d_fakes.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"

namespace render_test {

// The device record the library's device pointer names in the tests.
inline constexpr uint32_t kDevice = 0x600000;
// Dirty bits already set before a call, which a setter must keep.
inline constexpr uint32_t kDirtyBefore = 0x80000000;

// What a routine that may call a Direct3D entry point may change.
inline constexpr std::initializer_list<testing_support::Reg> kSenderChanges = {
    testing_support::Reg::EAX,  testing_support::Reg::ECX,  testing_support::Reg::EDX,  testing_support::Reg::XMM0,
    testing_support::Reg::XMM1, testing_support::Reg::XMM2, testing_support::Reg::XMM3, testing_support::Reg::XMM4,
    testing_support::Reg::XMM5, testing_support::Reg::XMM6, testing_support::Reg::XMM7};

// Values of the test's choosing (the game's data holds values that are not
// known here), distinct per index so a wrong index shows:
// - simple-state method word of index i: 0x40000 | (0x300 + 4 i);
// - deferred render-state bits of index i and texture-state bits of state s:
//   one bit each, 1 << (i % 24) and 1 << (8 + s % 16);
// - the device pointer (kDevice), the dirty word (kDirtyBefore);
// - the unit 1.0, radians per angle unit 2 pi / 65536 (the game's values),
//   the colour scale 100.0, the specular factor 0.5, the light types 3, 1, 2,
//   the wide bound 4.0, the step rate 0.25, the fog constants (end factor
//   0.01, default end 1000, first start 10, first end 500).
void plant_render_constants();
uint32_t simple_method(uint32_t index);
uint32_t deferred_bits(uint32_t index);
uint32_t texture_bits(uint32_t state);

// The library's rows with every Direct3D entry point faked.
struct RenderFixture {
    RenderFixture();
    testing_support::GameHarness h;
    testing_support::FakeRecorder fakes;
    testing_support::D3dFakes d3d;
};

}  // namespace render_test
