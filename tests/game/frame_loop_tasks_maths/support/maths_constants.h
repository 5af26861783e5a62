// The maths library's game-image constants for its tests.
#pragma once

namespace maths_test {

// Plants, at their guest addresses, the constants of the maths library whose
// values the game's data is known to hold: the unit and the negative unit, the
// radians per angle unit and its inverse (and that negated), one half, the
// turn bounds pi, 2 pi and -pi, the arc cosine's results at its bounds and the
// f64 cosine bounds. The others (the smallest draw scale, the f64 length
// threshold, the angle for equal directions, the two f64 radians-to-units
// factors) have no known value: a test that reaches them plants a value of its
// own choosing.
void plant_maths_constants();

}  // namespace maths_test
