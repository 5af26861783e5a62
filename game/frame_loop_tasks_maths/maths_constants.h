// Game-image constants of the maths library: f32 values of the game's data,
// loaded with the game image. Every operation reads them from guest memory at
// each use (ldf / ld32 of the address) and never keeps a copy.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

// The unit (1.0): the diagonal of the identity that ResetMatrixStack writes,
// the m33 the inverses write, the w LoadMatrixAtPosition writes, the unit of
// the ease-out curves and the upper bound of ClampedAcos.
inline constexpr uint32_t kUnitConstant = 0x4148c8;
// The negative unit (-1.0): the lower bound of ClampedAcos and the starting
// pivot score of GeneralInverse.
inline constexpr uint32_t kNegativeUnitConstant = 0x41494c;
// The result of ClampedAcos at and above its upper bound (0.0, the arc cosine
// of 1).
inline constexpr uint32_t kAcosAtUpperBoundConstant = 0x4148f0;
// Half a turn in radians (pi): the result of ClampedAcos at and below its
// lower bound (the arc cosine of -1), the angle AngleBetweenVectorsRad returns
// for opposite directions, and the bound of the angle wraps.
inline constexpr uint32_t kPiConstant = 0x414948;
// Radians per angle unit (one unit is 1/65536 of a turn: 2 pi / 65536).
inline constexpr uint32_t kRadiansPerAngleUnitConstant = 0x41495c;
// The smallest draw scale AddDrawQueueEntryScaled stores.
inline constexpr uint32_t kMinDrawScaleConstant = 0x414a4c;

// Constants of the direction and vector geometry routines.
// f64: the length threshold; a length below it (the threshold greater than
// the length) counts as zero.
inline constexpr uint32_t kLengthThresholdConstant = 0x4149e8;
// One half.
inline constexpr uint32_t kHalfConstant = 0x4148c0;
// A full turn in radians (2 pi).
inline constexpr uint32_t kFullTurnRadiansConstant = 0x414944;
// Minus half a turn in radians (-pi).
inline constexpr uint32_t kMinusHalfTurnRadiansConstant = 0x414940;
// The angle AngleBetweenVectorsRad returns for equal directions.
inline constexpr uint32_t kEqualDirectionsAngleConstant = 0x414af0;
// f64: the clamp bounds of a cosine, the unit and the negative unit.
inline constexpr uint32_t kCosineUpperBoundConstant = 0x415088;
inline constexpr uint32_t kCosineLowerBoundConstant = 0x415080;
// f64: two factors whose product turns radians into angle units.
inline constexpr uint32_t kRadiansToUnitsFactorAConstant = 0x415098;
inline constexpr uint32_t kRadiansToUnitsFactorBConstant = 0x415090;

// Constants of the Euler decompositions.
// Angle units per radian (65536 / 2 pi), the inverse of the radians-per-unit
// constant.
inline constexpr uint32_t kAngleUnitsPerRadianConstant = 0x414958;
// The negated angle units per radian.
inline constexpr uint32_t kNegativeAngleUnitsPerRadianConstant = 0x414b00;

}  // namespace game::frame_loop_tasks_maths
