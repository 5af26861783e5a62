// Fade chains and parameter steps.
#include "game/render_utilities/fades.h"

#include <xmmintrin.h>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/render_utilities/render_constants.h"
#include "guest/sse.h"
#include "guest/translated.h"

namespace game::render_utilities {
using namespace guest;
using namespace guest::sse;

namespace {

uint32_t fade_entry(uint32_t index) { return kFadePool + kFadeEntrySize * index; }

void free_entry(uint32_t e) {
    st8(e + kFadeInUse, 0);
    st8(e + kFadeFlag, 0);
    st16(e + kFadeRemaining, 0);
    st16(e + kFadeSpare, 0);
    st32(e + kFadeNext, 0);
}

float fade_value(uint32_t e) {
    const uint32_t remaining = ld16(e + kFadeRemaining);
    const uint32_t duration = ld16(e + kFadeDuration);
    const float start = ldf(e + kFadeStart);
    const float end = ldf(e + kFadeEnd);
    if (remaining == 0) return end;
    if (remaining > duration) return start;
    const float span = mulss(subss(start, end), static_cast<float>(remaining));
    return addss(end, divss(span, static_cast<float>(duration)));
}

bool run_out(uint32_t e) { return ld8(e + kFadeInUse) == 0 || ld16(e + kFadeRemaining) == 0; }

// The base times the value, in single precision.
void fold_into(uint32_t base, float value) { stf(base, mulss(ldf(base), value)); }

void step_parameter(GuestContext& c, uint32_t field, uint32_t bound_address) {
    const uint32_t object = arg32(c, 2);
    const float step = static_cast<float>(static_cast<int32_t>(arg32(c, 3)));
    float v = addss(ldf(object + field), mulss(step, ldf(kParameterStepRate)));
    const float bound = ldf(bound_address);
    if (v > bound) v = bound;
    if (v < 0.0f) v = 0.0f;
    stf(object + field, v);
    ret(c);
}

// The bounds of the steps: the unit, or the f32 the maths library's bump
// preset also reads.
constexpr uint32_t kUnitBound = frame_loop_tasks_maths::kUnitConstant;
constexpr uint32_t kWideBound = frame_loop_tasks_maths::kBumpLuminanceConstant;

}  // namespace

GUEST_FUNCTION(InitFadePool) {
    st32(kFadeCount, 0);
    st32(kFadeCountdownOn, 1);
    for (uint32_t i = 0; i < kFadePoolCount; ++i) free_entry(fade_entry(i));
    ret(c);
}

GUEST_FUNCTION(TickFades) {
    if (ld32(kFadeCountdownOn) != 0) {
        // The walk ends at the pool's end even when the count says more
        // entries are in use than the pool holds.
        uint32_t left = ld32(kFadeCount);
        for (uint32_t i = 0; i < kFadePoolCount && left != 0; ++i) {
            const uint32_t e = fade_entry(i);
            if (ld8(e + kFadeInUse) == 0) continue;
            --left;
            const uint16_t remaining = ld16(e + kFadeRemaining);
            if (remaining != 0) st16(e + kFadeRemaining, static_cast<uint16_t>(remaining - 1));
        }
    }
    ret(c);
}

GUEST_FUNCTION(EvaluateFadeChain) {
    const uint32_t head = arg32(c, 1);
    const uint32_t base = arg32(c, 2);
    float product = ldf(base);
    uint32_t previous_link = head;
    uint32_t e = ld32(head);
    while (e != 0) {
        const uint32_t next = ld32(e + kFadeNext);
        const float value = fade_value(e);
        product = mulss(product, value);
        if (run_out(e)) {
            fold_into(base, value);
            st32(previous_link, next);
            free_entry(e);
            st32(kFadeCount, ld32(kFadeCount) - 1);
        } else {
            previous_link = e + kFadeNext;
        }
        e = next;
    }
    fpush(c, static_cast<double>(product));
    ret(c);
}

GUEST_FUNCTION(BakeFadeChain) {
    const uint32_t head = arg32(c, 1);
    const uint32_t base = arg32(c, 2);
    uint32_t e = ld32(head);
    while (e != 0) {
        const uint32_t next = ld32(e + kFadeNext);
        fold_into(base, fade_value(e));
        free_entry(e);
        st32(kFadeCount, ld32(kFadeCount) - 1);
        e = next;
    }
    st32(head, 0);
    ret(c);
}

GUEST_FUNCTION(StepCyclicIndex) {
    const uint32_t object = arg32(c, 1);
    const int32_t modulus = lds32(object + kCyclicModulus);
    const uint32_t sum = ld32(object + kCyclicIndex) + arg32(c, 3) + static_cast<uint32_t>(modulus);
    if (modulus == 0) return ret(c);  // Mended: idiv by a modulus of 0 faults -> the index stays
    // Mended: idiv of -2^31 by -1 faults -> remainder 0
    const int32_t index = modulus == -1 ? 0 : static_cast<int32_t>(sum) % modulus;
    st32(object + kCyclicIndex, static_cast<uint32_t>(index));
    ret(c);
}

GUEST_FUNCTION(StepFadeParameter) { step_parameter(c, 224, kWideBound); }
GUEST_FUNCTION(StepFadeParameter_0x12ab30) { step_parameter(c, 192, kUnitBound); }
GUEST_FUNCTION(StepFadeParameter_0x12ab80) { step_parameter(c, 196, kUnitBound); }
GUEST_FUNCTION(StepFadeParameter_0x12abd0) { step_parameter(c, 200, kUnitBound); }
GUEST_FUNCTION(StepFadeParameter_0x12ac20) { step_parameter(c, 204, kUnitBound); }
GUEST_FUNCTION(StepFadeParameter_0x12ac70) { step_parameter(c, 228, kUnitBound); }
GUEST_FUNCTION(StepFadeParameter_0x12acc0) { step_parameter(c, 232, kWideBound); }
GUEST_FUNCTION(StepFadeParameter_0x12ad10) { step_parameter(c, 208, kUnitBound); }
GUEST_FUNCTION(StepFadeParameter_0x12ad60) { step_parameter(c, 212, kUnitBound); }
GUEST_FUNCTION(StepFadeParameter_0x12adb0) { step_parameter(c, 216, kUnitBound); }
GUEST_FUNCTION(StepFadeParameter_0x12ae00) { step_parameter(c, 220, kUnitBound); }

}  // namespace game::render_utilities
