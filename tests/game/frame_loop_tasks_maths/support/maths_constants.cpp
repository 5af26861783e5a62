#include "support/maths_constants.h"

#include <cstdint>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "support/game_harness.h"

namespace maths_test {

using namespace game::frame_loop_tasks_maths;
using testing_support::plant_f32;
using testing_support::plant_f64;
using testing_support::plant_u32;

void plant_maths_constants() {
    plant_f32(kUnitConstant, 1.0f);
    plant_f32(kNegativeUnitConstant, -1.0f);
    plant_f32(kHalfConstant, 0.5f);
    // One angle unit is 1/65536 of a turn: 2 pi / 65536 as the f32 nearest to
    // it, and the units per radian 65536 / 2 pi, both signs.
    plant_u32(kRadiansPerAngleUnitConstant, 0x38C90FDBu);
    plant_u32(kAngleUnitsPerRadianConstant, 0x4622F983u);
    plant_u32(kNegativeAngleUnitsPerRadianConstant, 0xC622F983u);
    // Half a turn (pi, also the clamped arc cosine at and below the negative
    // unit), a full turn and minus half a turn, as the f32 nearest to each.
    plant_u32(kPiConstant, 0x40490FDBu);
    plant_u32(kFullTurnRadiansConstant, 0x40C90FDBu);
    plant_u32(kMinusHalfTurnRadiansConstant, 0xC0490FDBu);
    // The clamped arc cosine at and above the unit: the arc cosine of 1.
    plant_f32(kAcosAtUpperBoundConstant, 0.0f);
    // The f64 clamp bounds of a cosine: the unit and the negative unit.
    plant_f64(kCosineUpperBoundConstant, 1.0);
    plant_f64(kCosineLowerBoundConstant, -1.0);
}

}  // namespace maths_test
