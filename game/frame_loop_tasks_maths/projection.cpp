// The perspective projection.
#include "game/frame_loop_tasks_maths/projection.h"

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/startup_setup.h"
#include "game/unwritten.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

namespace {

// ST(0) = a; ST(0) op= b for each step; pops the result.
double x87_mul(GuestContext& c, double a, double b) {
    fpush(c, a);
    fmul(c, b);
    return fpop(c);
}
double x87_div(GuestContext& c, double a, double b) {
    fpush(c, a);
    fdiv(c, b);
    return fpop(c);
}

void store_matrix(uint32_t m, const float (&e)[16]) {
    for (uint32_t i = 0; i < 16; ++i) stf(m + 4 * i, e[i]);
}

}  // namespace

GUEST_FUNCTION(BuildProjectionMatrix) {
    const bool widescreen = (ld32(kPresentParameters + kPpFlags) & kPpFlagWidescreen) != 0;
    const double aspect = ldf(widescreen ? kWidescreenAspectConstant : kNormalAspectConstant);
    const double unit = ldf(kUnitConstant);

    // fld fov; fmul half; fptan; fstp st(0); fdivr unit
    fpush(c, ldf(kViewFieldOfView));
    fmul(c, ldf(kHalfConstant));
    fst(c, 0) = x87_fptan(fst(c, 0));
    fdivr(c, unit);
    const double cot = fpop(c);

    // fld far; fsub near; fdivr far
    const double near_plane = ldf(kViewNear);
    const double far_plane = ldf(kViewFar);
    fpush(c, far_plane);
    fsub(c, near_plane);
    fdivr(c, far_plane);
    const double q = fpop(c);
    const float depth_offset = -static_cast<float>(x87_mul(c, q, near_plane));

    const float drawing[16] = {
        static_cast<float>(x87_div(c, x87_mul(c, ldf(kViewScaleX), cot), aspect)), 0, 0, 0,
        0, static_cast<float>(x87_mul(c, ldf(kViewScaleY), cot)), 0, 0,
        ldf(kViewOffsetX), -ldf(kViewOffsetY), static_cast<float>(x87_mul(c, ldf(kViewDepthScale), q)),
        static_cast<float>(unit),
        0, 0, depth_offset, 0,
    };
    store_matrix(kDrawingProjection, drawing);
    const float plain[16] = {
        static_cast<float>(x87_div(c, cot, aspect)), 0, 0, 0,
        0, static_cast<float>(cot), 0, 0,
        0, 0, static_cast<float>(q), static_cast<float>(unit),
        0, 0, depth_offset, 0,
    };
    store_matrix(kPlainProjection, plain);

    if (ld32(kProjectionSet) != kDrawingProjection) {
        st32(kProjectionSet, kDrawingProjection);
        c.eax = kProjectionTransformState;
        c.edx = kDrawingProjection;
        call_dispatch(c, xdk_direct3d::kD3DDevice_SetTransformAddress, kBuildProjectionMatrixAddress);
    }
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
